// The USB serial ports as sysfs tells them: a tree laid out as the kernel
// lays out an FTDI adapter, a CDC ACM board, the PC's own serial port and a
// virtual terminal.
#include "bridge/host/serial_ports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/process.h"

namespace {

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text << "\n";
}

void link(const fs::path& from, const fs::path& to) {
  fs::create_directories(from.parent_path());
  fs::create_directories(to);
  fs::create_directory_symlink(to, from);
}

class SysfsTree : public ::testing::Test {
 protected:
  SysfsTree() : sys_(dir_.path("sys")) {
    fs::path hub = sys_ / "devices/pci0000:00/0000:00:14.0/usb1";
    // An FT232R: the tty sits on the usb-serial port, on the interface.
    fs::path ftdi = hub / "1-2";
    put(ftdi / "idVendor", "0403");
    put(ftdi / "idProduct", "6001");
    put(ftdi / "manufacturer", "FTDI");
    put(ftdi / "product", "FT232R USB UART");
    fs::path ftdiPort = ftdi / "1-2:1.0/ttyUSB0";
    link(ftdiPort / "driver", sys_ / "bus/usb-serial/drivers/ftdi_sio");
    link(sys_ / "class/tty/ttyUSB0/device", ftdiPort);
    // A board whose USB chip speaks CDC ACM, without strings: the tty sits
    // on the interface itself.
    fs::path acm = hub / "1-3";
    put(acm / "idVendor", "2341");
    put(acm / "idProduct", "0043");
    link(acm / "1-3:1.0/driver", sys_ / "bus/usb/drivers/cdc_acm");
    link(sys_ / "class/tty/ttyACM0/device", acm / "1-3:1.0");
    // The PC's own port and a virtual terminal: no USB device above them.
    link(sys_ / "class/tty/ttyS0/device", sys_ / "devices/pnp0/00:01");
    fs::create_directories(sys_ / "class/tty/tty1");
  }
  TempDir dir_;
  fs::path sys_;
};

TEST_F(SysfsTree, ListsTheUsbTerminalsWithTheirDevicesAndDrivers) {
  auto ports = bridge::listUsbSerialPorts(sys_.string(), "/dev");
  ASSERT_EQ(ports.size(), 2U);
  EXPECT_EQ(ports[0].node, "/dev/ttyACM0");
  EXPECT_EQ(bridge::describeUsb(ports[0]), "2341:0043, cdc_acm");
  EXPECT_EQ(ports[1].node, "/dev/ttyUSB0");
  EXPECT_EQ(bridge::describeUsb(ports[1]), "0403:6001 FTDI FT232R USB UART, ftdi_sio");
}

TEST(SerialPorts, NoneWhereSysfsHasNoTerminals) {
  TempDir dir;
  EXPECT_TRUE(bridge::listUsbSerialPorts(dir.path("sys"), "/dev").empty());
}

}  // namespace
