/*
 * Finds the parallel ports the kernel knows and decides whether a device or an address can be used
 * as one. listParallelPorts goes from the kernel's directory to the device nodes, and
 * resolvePortDevice from a node back to its base address; both get the base through readPortBase.
 * directIoAllowed judges an address by the text of /proc/ioports, which parseIoports splits into
 * ranges. Failures come back as errno values or as text for a person, and no state is kept here
 * between calls.
 */
#include "link/parports.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "link/port_os.h"
#include "link/ports.h"

namespace {

// The registers of a port that direct I/O would touch: data, status, control.
constexpr unsigned kPortRegisters = 3;
constexpr std::uint16_t kLegacyBases[] = {0x378, 0x278, 0x3BC};

// parportN: the N, or -1 for any other name.
int parportNumber(const std::string& name) {
  // Seven characters are the bare word "parport" with no number after it.
  if (name.rfind("parport", 0) != 0 || name.size() == 7) return -1;
  int number = 0;
  for (std::size_t k = 7; k < name.size(); ++k) {
    // The limit is tested before the next digit is added, so number never passes 1000009 and
    // cannot overflow an int.
    if (!std::isdigit(static_cast<unsigned char>(name[k])) || number > 100000) return -1;
    number = number * 10 + (name[k] - '0');
  }
  return number;
}

std::string baseAddrPath(int number) {
  return std::string(kParportDir) + "/parport" + std::to_string(number) + "/base-addr";
}

}  // namespace

// Reads the first decimal number and ignores what follows the white space after it: "888 1912"
// gives 888, which is 0x378. On false, base is left as it was.
bool parseBaseAddr(const std::string& text, std::uint16_t& base) {
  std::size_t k = 0;
  while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
  unsigned long value = 0;
  std::size_t digits = 0;
  for (; k < text.size() && std::isdigit(static_cast<unsigned char>(text[k])); ++k, ++digits) {
    value = value * 10 + static_cast<unsigned long>(text[k] - '0');
    // Tested at each digit, so a long run of digits is refused before value can overflow.
    if (value > 0xFFFF) return false;
  }
  // The number has to end at white space or at the end of the text; "888x" is refused.
  if (digits == 0 || (k < text.size() && !std::isspace(static_cast<unsigned char>(text[k]))))
    return false;
  base = static_cast<std::uint16_t>(value);
  return true;
}

// Returns 0, the errno of the failed read, or EINVAL when the file was read but holds no usable
// address.
int readPortBase(int number, std::uint16_t& base) {
  std::string text;
  if (int failure = port_os::readTextFile(baseAddrPath(number), text); failure != 0) return failure;
  return parseBaseAddr(text, base) ? 0 : EINVAL;
}

std::vector<ParallelPort> listParallelPorts() {
  std::vector<std::string> names;
  std::vector<ParallelPort> ports;
  // A directory that cannot be listed gives the same empty list as a machine without ports.
  if (port_os::listDirectory(kParportDir, names) != 0) return ports;
  for (const auto& name : names) {
    int number = parportNumber(name);
    if (number < 0) continue;
    ParallelPort port;
    port.number = number;
    port.name = name;
    port.node = "/dev/" + name;
    // A port whose base cannot be read stays in the list, so base means something only when
    // baseKnown is set.
    port.baseErrno = readPortBase(number, port.base);
    port.baseKnown = port.baseErrno == 0;
    ports.push_back(port);
  }
  // Sorted by number, since by name parport10 would come before parport2.
  std::sort(ports.begin(), ports.end(),
            [](const ParallelPort& a, const ParallelPort& b) { return a.number < b.number; });
  return ports;
}

std::string ppdevNodeFor(std::uint16_t base) {
  for (const auto& port : listParallelPorts())
    if (port.baseKnown && port.base == base) return port.node;
  return "";
}

bool isPpdevNode(const struct stat& info) {
  // Block and character devices number their majors separately, so the major alone does not
  // identify ppdev.
  return S_ISCHR(info.st_mode) && major(info.st_rdev) == kPpdevMajor;
}

std::string describeFileType(const struct stat& info) {
  if (S_ISCHR(info.st_mode))
    return "the character device " + std::to_string(major(info.st_rdev)) + ":" +
           std::to_string(minor(info.st_rdev));
  if (S_ISBLK(info.st_mode)) return "a block device";
  if (S_ISDIR(info.st_mode)) return "a directory";
  if (S_ISFIFO(info.st_mode)) return "a pipe";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  if (S_ISREG(info.st_mode)) return "a regular file";
  return "neither a file nor a device";
}

bool isPortPath(const char* text) { return text != nullptr && std::strchr(text, '/') != nullptr; }

bool resolvePortDevice(const std::string& path, std::uint16_t& base, std::string& error) {
  struct stat info {};
  if (port_os::stat(path.c_str(), &info) != 0) {
    error = "the port " + path + " does not exist (" + std::strerror(errno) +
            "): load the drivers with sudo modprobe parport_pc ppdev, then name a ppdev device "
            "that ls /dev/parport* shows, or give the port's base address";
    return false;
  }
  if (!isPpdevNode(info)) {
    // A wire made by orvosim is reached through ORVO_LINK, not as the port.
    std::string wireHint = S_ISREG(info.st_mode)
                               ? "; for a wire made by orvosim, set ORVO_LINK=" + path + " instead"
                               : "";
    error = "the port " + path + " is " + describeFileType(info) +
            ", not a parallel port: ppdev devices such as /dev/parport0 are character devices "
            "of major number 99" +
            wireHint;
    return false;
  }
  // The minor number is the N of parportN, so the port is found by the device itself and not by
  // how its path is spelled.
  int number = static_cast<int>(minor(info.st_rdev));
  if (int failure = readPortBase(number, base); failure != 0) {
    error = "cannot read the base address of " + path + " from " + baseAddrPath(number) + " (" +
            std::strerror(failure) +
            "): the kernel does not know that port; load its driver with sudo modprobe "
            "parport_pc";
    return false;
  }
  return true;
}

std::vector<IoRange> parseIoports(const std::string& text) {
  std::vector<IoRange> ranges;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Moved on before the checks below, so that a skipped line cannot hold the loop in place.
    start = end + 1;
    std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    IoRange range;
    int nameAt = -1;
    // sscanf does not count %n in its result, so nameAt staying -1 is what shows a missing colon.
    // For "  0378-037a : parport0" the indent is 2 and nameAt 12, which puts the name at 14 and
    // the depth at 1.
    if (std::sscanf(line.c_str() + indent, "%x-%x : %n", &range.first, &range.last, &nameAt) != 2 ||
        nameAt < 0)
      continue;
    range.name = line.substr(indent + static_cast<std::size_t>(nameAt));
    range.depth = static_cast<int>(indent / 2);
    // A line indented deeper than the one before lies inside it, so the earlier range is no longer
    // a leaf.
    if (!ranges.empty() && range.depth > ranges.back().depth) ranges.back().leaf = false;
    ranges.push_back(range);
  }
  return ranges;
}

int readIoports(std::string& text) { return port_os::readTextFile("/proc/ioports", text); }

bool directIoAllowed(const std::string& ioports, std::uint16_t base, std::string& why) {
  std::vector<IoRange> ranges = parseIoports(ioports);
  std::map<std::string, unsigned> portBases;  // the lowest address of each parportN
  bool addressesShown = false;
  for (const auto& range : ranges) {
    if (range.first != 0 || range.last != 0) addressesShown = true;
    if (parportNumber(range.name) < 0) continue;
    auto known = portBases.find(range.name);
    // One port may own several ranges, such as 0x378-0x37a and 0x37b-0x37f; the lowest start is
    // its base.
    if (known == portBases.end() || range.first < known->second)
      portBases[range.name] = range.first;
  }
  if (!portBases.empty()) {
    // With every address shown as zero, the bases collected above say nothing about where the
    // ports are.
    if (!addressesShown) {
      why = "/proc/ioports shows its addresses only to root, and direct I/O needs root";
      return false;
    }
    std::string listed;
    for (const auto& [name, portBase] : portBases) {
      if (portBase == base) return true;
      listed += (listed.empty() ? "" : ", ") + hexAddress(portBase) + " (" + name + ")";
    }
    why = hexAddress(base) + " is not the base address of a parallel port: /proc/ioports lists " +
          listed;
    return false;
  }
  if (std::find(std::begin(kLegacyBases), std::end(kLegacyBases), base) == std::end(kLegacyBases)) {
    why = hexAddress(base) +
          " is not a parallel port address: /proc/ioports lists no parallel port, and without "
          "one only 0x378, 0x278 and 0x3bc are tried";
    return false;
  }
  for (const auto& range : ranges) {
    // Looks for an overlap with base to base + 2: for 0x378, a range starting at 0x37a counts and
    // one at 0x37b does not. Only leaves matter, because an enclosing bus range would otherwise
    // rule out the addresses inside it.
    if (!range.leaf || range.last < base || range.first > base + kPortRegisters - 1u) continue;
    if (range.first == 0 && range.last == 0) continue;
    why = "/proc/ioports lists " + range.name + " at " + hexAddress(range.first) + "-" +
          hexAddress(range.last) + ", not a parallel port";
    return false;
  }
  return true;
}
