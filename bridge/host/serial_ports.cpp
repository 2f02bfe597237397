#include "bridge/host/serial_ports.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace bridge {

namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute; empty when there is none.
std::string attribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// The USB device a terminal's device sits on: the nearest directory above
// it with an idVendor.  A usb-serial port sits on an interface of it, a
// cdc_acm terminal on the interface itself.
fs::path usbDeviceOf(fs::path device, const fs::path& devices) {
  for (; device.has_relative_path() && device != devices; device = device.parent_path()) {
    std::error_code error;
    if (fs::exists(device / "idVendor", error)) return device;
  }
  return {};
}

}  // namespace

std::vector<SerialPort> listUsbSerialPorts(const std::string& sysRoot, const std::string& devRoot) {
  std::vector<SerialPort> ports;
  std::error_code error;
  const fs::path devices = fs::weakly_canonical(fs::path(sysRoot) / "devices", error);
  for (const auto& entry : fs::directory_iterator(fs::path(sysRoot) / "class/tty", error)) {
    std::error_code linkError;
    fs::path device = fs::canonical(entry.path() / "device", linkError);
    if (linkError) continue;  // a virtual terminal: no device behind it
    fs::path usb = usbDeviceOf(device, devices);
    if (usb.empty()) continue;
    SerialPort port;
    port.name = entry.path().filename().string();
    port.node = devRoot + "/" + port.name;
    fs::path driver = fs::canonical(device / "driver", linkError);
    if (!linkError) port.driver = driver.filename().string();
    port.vendorId = attribute(usb / "idVendor");
    port.productId = attribute(usb / "idProduct");
    port.manufacturer = attribute(usb / "manufacturer");
    port.product = attribute(usb / "product");
    ports.push_back(port);
  }
  std::sort(ports.begin(), ports.end(),
            [](const SerialPort& a, const SerialPort& b) { return a.name < b.name; });
  return ports;
}

std::string describeUsb(const SerialPort& port) {
  std::string text = port.vendorId + ":" + port.productId;
  for (const std::string* word : {&port.manufacturer, &port.product})
    if (!word->empty()) text += " " + *word;
  if (!port.driver.empty()) text += ", " + port.driver;
  return text;
}

}  // namespace bridge
