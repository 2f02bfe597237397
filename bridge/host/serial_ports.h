// The serial ports a bridge may be on: the terminals that a USB device's
// driver made (ftdi_sio, ch341, cdc_acm and the like), as sysfs tells them,
// with the USB vendor and product of each.  A serial port on the board of
// the PC itself (ttyS*) is left out: no bridge is there, and a console or a
// modem there is not to be disturbed.
#pragma once

#include <string>
#include <vector>

namespace bridge {

struct SerialPort {
  std::string name;          // ttyUSB0
  std::string node;          // /dev/ttyUSB0
  std::string driver;        // ftdi_sio, ch341-uart, cdc_acm; empty when unknown
  std::string vendorId;      // 0403, as sysfs gives it
  std::string productId;     // 6001
  std::string manufacturer;  // the device's own strings; empty when it has none
  std::string product;
};

// The USB serial ports under sysRoot (/sys) by name, their nodes under devRoot.
std::vector<SerialPort> listUsbSerialPorts(const std::string& sysRoot = "/sys",
                                           const std::string& devRoot = "/dev");

// "0403:6001 FTDI FT232R USB UART, ftdi_sio": what a listing says of the port.
std::string describeUsb(const SerialPort& port);

}  // namespace bridge
