/*
 * Picks an opener for the parallel port and, on failure, builds a message that says what was
 * tried. A named link is sorted by the file type stat() reports, while a base address is first
 * looked up among the ppdev nodes. Direct I/O is tried only when that lookup finds no node. Each
 * path returns either a port or null with the reasons in the Diagnosis.
 */
#include "ports/backends.h"

#include <cerrno>
#include <cstring>

#include "ports/parports.h"
#include "ports/port_os.h"
#include "ports/ports.h"

std::unique_ptr<PortBackend> openNamedLink(const std::string& path, Diagnosis& error) {
  struct stat info {};
  if (port_os::stat(path.c_str(), &info) != 0) {
    std::string missing =
        "ORVO_LINK names " + path + ", which does not exist (" + std::strerror(errno) + ")";
    // orvosim makes no wires under /dev: a missing node there is a port.
    if (path.rfind("/dev/", 0) == 0)
      error = Diagnosis(missing,
                        "load ppdev (sudo modprobe ppdev) and name a port device that exists, or "
                        "set ORVO_LINK to the wire file of orvosim");
    else
      error =
          Diagnosis(missing, "start orvosim " + path + " first, or name a /dev/parportN device");
    return nullptr;
  }
  // Must come before the character device test below, because ppdev nodes are character devices
  // too and would be refused there.
  if (isPpdevNode(info)) return openPpdevPort(path, error);
  if (S_ISCHR(info.st_mode)) {
    error = Diagnosis::of("ORVO_LINK names " + path + ", " + describeFileType(info) +
                              ", which is not a parallel port",
                          "ppdev devices such as /dev/parport0 have major number 99");
    return nullptr;
  }
  // Only a regular file may go on to the wire opener, so a directory, pipe, socket or block device
  // stops here. stat() follows symbolic links, so a link is judged by its target.
  if (!S_ISREG(info.st_mode)) {
    error = Diagnosis("ORVO_LINK names " + path + ", " + describeFileType(info) +
                      ", which is neither a wire file nor a ppdev device");
    return nullptr;
  }
  return openWirePort(path, error);
}

std::unique_ptr<PortBackend> openPortByNode(const std::string& node, std::uint16_t base,
                                            Diagnosis& error) {
  auto port = openPpdevPort(node, error);
  if (!port) error.about("cannot reach the parallel port at " + hexAddress(base));
  return port;
}

std::unique_ptr<PortBackend> openPortByAddress(std::uint16_t base, Diagnosis& error) {
  // Once a node is found its result is final, even when null: falling through would drive
  // registers that a kernel driver already manages.
  if (std::string node = ppdevNodeFor(base); !node.empty())
    return openPortByNode(node, base, error);
  // Kept apart from error so that the ppdev reason can come first and this one be appended after
  // it.
  Diagnosis directWhy;
  if (auto port = openDirectPort(base, directWhy)) return port;
  std::string known;
  for (const auto& port : listParallelPorts())
    if (port.baseKnown)
      known += (known.empty() ? "" : ", ") + hexAddress(port.base) + " (" + port.node + ")";
  error = known.empty() ? Diagnosis("the kernel knows no parallel port, so ppdev cannot reach it",
                                    "load the drivers with sudo modprobe parport_pc ppdev", true)
                        : Diagnosis(
                              "no parallel port of the kernel has that address, so ppdev cannot "
                              "reach it (its ports: " +
                              known + ")");
  error.about("cannot reach the parallel port at " + hexAddress(base))
      .followedBy(directWhy)
      .also({"", "to use the virtual link instead, set ORVO_LINK to the wire file of orvosim",
             false, true});
  error.fullStop = true;
  return nullptr;
}
