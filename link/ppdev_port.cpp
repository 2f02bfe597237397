// The port through the kernel's ppdev driver: /dev/parportN, claimed for
// this program alone.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "link/ports.h"
#include "wire/lines.h"

namespace {

// On real hardware a line takes a moment to rise after it is released; a few
// status reads (about a microsecond each) give it that moment.
constexpr int kSettleReads = 4;

void releaseFromHandler(std::intptr_t fd) {
  unsigned char data = lines::kReleased;
  ioctl(static_cast<int>(fd), PPWDATA, &data);
}

class PpdevPort : public PortBackend {
 public:
  PpdevPort(int fd, std::string node) : fd_(fd), node_(std::move(node)) {}
  ~PpdevPort() override {
    writeData(lines::kReleased);
    ioctl(fd_, PPRELEASE);
    close(fd_);
  }

  void writeData(std::uint8_t value) override {
    unsigned char data = value;
    ioctl(fd_, PPWDATA, &data);
  }

  std::uint8_t readStatus() override {
    unsigned char status = 0xFF;
    ioctl(fd_, PPRSTATUS, &status);
    return status;
  }

  void settle() override {
    for (int k = 0; k < kSettleReads; ++k) readStatus();
  }

  std::string noAnswerHint() const override {
    return "is the cable plugged in at " + node_ + " and the device on?";
  }
  std::string describe() const override { return "ppdev device " + node_; }

  SignalSafeRelease signalSafeRelease() const override { return {releaseFromHandler, fd_}; }

 private:
  int fd_;
  std::string node_;
};

}  // namespace

std::unique_ptr<PortBackend> openPpdevPort(const std::string& node, std::string& error) {
  int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) {
      error = "permission denied on " + node +
              ": join the lp group (sudo usermod -aG lp $USER, then log in again)";
    } else {
      error = "cannot open " + node + ": " + std::strerror(errno) +
              " (load the driver with sudo modprobe ppdev)";
    }
    return nullptr;
  }
  if (ioctl(fd, PPEXCL) != 0 || ioctl(fd, PPCLAIM) != 0) {
    int claimErrno = errno;
    close(fd);
    if (claimErrno == EBUSY) {
      error = "another driver holds " + node + ": unload the printer driver with sudo modprobe -r lp";
    } else {
      error = "cannot claim " + node + ": " + std::strerror(claimErrno) +
              " (if the printer driver holds it: sudo modprobe -r lp)";
    }
    return nullptr;
  }
  return std::make_unique<PpdevPort>(fd, node);
}

// /proc/sys/dev/parport/parportN/base-addr holds the base address in decimal.
std::string ppdevNodeFor(std::uint16_t base) {
  DIR* dir = opendir("/proc/sys/dev/parport");
  if (dir == nullptr) return "";
  std::string node;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind("parport", 0) != 0) continue;
    std::ifstream file("/proc/sys/dev/parport/" + name + "/base-addr");
    long address = -1;
    if (file >> address && address == base) {
      node = "/dev/" + name;
      break;
    }
  }
  closedir(dir);
  return node;
}
