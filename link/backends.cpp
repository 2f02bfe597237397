/*
 * Picks a way to reach the parallel port and opens it. A named link decides alone: its file type
 * selects the ppdev or the wire opener, and a failure there is final. Without a name, the ppdev
 * node for the base address comes first and direct I/O second, and if neither opens, the reasons
 * of both are joined into one message.
 */
#include "link/backends.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "link/ports.h"

namespace {

std::unique_ptr<PortBackend> openNamedLink(const std::string& path, std::string& error) {
  struct stat info {};
  // stat follows symbolic links, so a link to a device node or a wire file is judged by its
  // target.
  if (stat(path.c_str(), &info) != 0) {
    error = "ORVO_LINK names " + path + ", which does not exist (" + std::strerror(errno) +
            "): start orvosim " + path + " first, or name a /dev/parportN device";
    return nullptr;
  }
  if (S_ISCHR(info.st_mode)) return openPpdevPort(path, error);
  if (!S_ISREG(info.st_mode)) {
    error = "ORVO_LINK names " + path + ", which is neither a wire file nor a ppdev device";
    return nullptr;
  }
  return openWirePort(path, error);
}

}  // namespace

std::unique_ptr<PortBackend> openPortBackend(std::uint16_t base, const std::string& namedLink,
                                             std::string& error) {
  if (!namedLink.empty()) return openNamedLink(namedLink, error);

  std::string ppdevWhy;
  std::string node = ppdevNodeFor(base);
  if (node.empty()) {
    ppdevWhy = "no ppdev device has base address " + hexAddress(base) +
               " (load the drivers with sudo modprobe parport_pc ppdev; the ports and their "
               "base addresses are in /proc/sys/dev/parport/*/base-addr)";
  } else if (auto port = openPpdevPort(node, ppdevWhy)) {
    return port;
  }
  std::string directWhy;
  if (auto port = openDirectPort(base, directWhy)) return port;
  error = "cannot reach the parallel port at " + hexAddress(base) + ": " + ppdevWhy + "; " +
          directWhy + ". To use the virtual link instead, set ORVO_LINK to the wire file of orvosim.";
  return nullptr;
}
