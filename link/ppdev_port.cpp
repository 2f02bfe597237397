// The port through the kernel's ppdev driver: /dev/parportN, claimed for
// this program alone.
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "common/owned.h"
#include "link/parports.h"
#include "link/port_os.h"
#include "link/ports.h"
#include "wire/lines.h"

namespace {

// Makes one ioctl and neither allocates nor throws, since it is meant to run inside a signal
// handler. The result is ignored because nothing could be done about it there.
void releaseFromHandler(std::intptr_t fd) {
  unsigned char data = lines::kReleased;
  port_os::ioctl(static_cast<int>(fd), PPWDATA, &data);
}

// A port already claimed by openPpdevPort. It owns the descriptor, and a failed register access
// leaves as a PortFailure.
class PpdevPort : public PortBackend {
 public:
  PpdevPort(Descriptor<port_os::close> fd, std::string node)
      : fd_(std::move(fd)), node_(std::move(node)) {}
  ~PpdevPort() override {
    // The driver refuses register access on a port that is not claimed, so release has to come
    // before PPRELEASE. The descriptor closes last, when fd_ is destroyed after this body.
    release();
    port_os::ioctl(fd_.get(), PPRELEASE, nullptr);
  }

  void writeData(std::uint8_t value) override {
    unsigned char data = value;
    if (port_os::ioctl(fd_.get(), PPWDATA, &data) != 0) fail("write its data register");
  }

  std::uint8_t readStatus() override {
    unsigned char status = 0;
    // fail throws, so the zero in status is never returned as if the port had answered it.
    if (port_os::ioctl(fd_.get(), PPRSTATUS, &status) != 0) fail("read its status register");
    return status;
  }

  std::string noAnswerHint() const override {
    return "is the cable plugged in at " + node_ + " and the device on?";
  }
  std::string describe() const override { return "ppdev device " + node_; }

  // Hands out the bare descriptor number, which is good only as long as this object lives.
  SignalSafeRelease signalSafeRelease() const override { return {releaseFromHandler, fd_.get()}; }

 private:
  [[noreturn]] void fail(const char* what) const {
    // Saved first, because building the message can change errno.
    int failure = errno;
    throw PortFailure("the port " + node_ + " failed: the kernel could not " + what + " (" +
                      std::strerror(failure) +
                      "); the transfer is incomplete: check the port and the cable, then send "
                      "again");
  }

  Descriptor<port_os::close> fd_;
  std::string node_;
};

std::string openFailure(const std::string& node, int failure) {
  switch (failure) {
    case EACCES:
    case EPERM:
      return "permission denied on " + node +
             ": join the lp group, which may use the parallel ports (sudo usermod -aG lp $USER, "
             "then log in again)";
    case ENOENT:
      return node +
             " does not exist although the kernel knows the port: load the ppdev driver "
             "with sudo modprobe ppdev";
    case ENXIO:
    case ENODEV:
      return "no port behind " + node + " (" + std::strerror(failure) +
             "): load the drivers with sudo modprobe parport_pc ppdev";
    default: return "cannot open " + node + ": " + std::strerror(failure);
  }
}

// ENXIO at claim time: the port exists but another driver or program holds
// it, or the kernel has no port behind the node at all.
std::string claimFailure(const std::string& node, int failure) {
  if (failure != ENXIO) return "cannot claim " + node + ": " + std::strerror(failure);
  struct stat info {};
  std::uint16_t base = 0;
  // A base address that can be read proves the port exists, which leaves another holder as the
  // cause. The same answer is given when stat fails.
  if (port_os::stat(node.c_str(), &info) == 0 &&
      readPortBase(static_cast<int>(minor(info.st_rdev)), base) != 0)
    return "the kernel has no parallel port behind " + node +
           ": load its driver with sudo modprobe parport_pc";
  return "another driver or program holds the port " + node +
         ": if it is the printer driver, unload it with sudo modprobe -r lp; otherwise end the "
         "program that uses the port, then try again";
}

}  // namespace

std::unique_ptr<PortBackend> openPpdevPort(const std::string& node, std::string& error) {
  // The descriptor closes itself on each early return below, and O_CLOEXEC keeps it out of
  // programs started later.
  Descriptor<port_os::close> fd(port_os::open(node.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    error = openFailure(node, errno);
    return nullptr;
  }
  // Has to come before PPCLAIM: the driver registers the device at the first claim and takes no
  // new request for exclusive use after that.
  if (port_os::ioctl(fd.get(), PPEXCL, nullptr) != 0) {
    error = "cannot have " + node + " for this program alone: " + std::strerror(errno);
    return nullptr;
  }
  if (port_os::ioctl(fd.get(), PPCLAIM, nullptr) != 0) {
    error = claimFailure(node, errno);
    return nullptr;
  }
  // Made only once the claim holds, so the PPRELEASE in the destructor always has a claim to give
  // back.
  return std::make_unique<PpdevPort>(std::move(fd), node);
}
