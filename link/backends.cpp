#include "link/backends.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/ppdev.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define ORVO_HAVE_DIRECT_IO 1
#endif

#include "device/wire.h"

namespace {

constexpr std::uint8_t kReleaseBoth = 3;

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// On real hardware a line takes a moment to rise after it is released; a few
// status reads (about a microsecond each) give it that moment.
constexpr int kSettleReads = 4;

class WirePort : public PortBackend {
 public:
  explicit WirePort(std::unique_ptr<wire::Wire> link) : link_(std::move(link)) {}
  ~WirePort() override { writeData(kReleaseBoth); }

  void writeData(std::uint8_t value) override {
    link_->drive(value);
    idlePolls_ = 0;
  }

  std::uint8_t readStatus() override {
    std::uint8_t device = link_->peer();
    std::uint8_t pc = link_->own();
    bool oneBitLine = wire::pullsOneBitLine(pc) || wire::pullsOneBitLine(device);
    bool zeroBitLine = wire::pullsZeroBitLine(pc) || wire::pullsZeroBitLine(device);
    // The device is a process that may share this core: once it is slow to
    // answer, give it the processor instead of spinning through its turn.
    if (++idlePolls_ > kPollsBeforeYield) sched_yield();
    return static_cast<std::uint8_t>((link_->rest() & 0xCF) | (oneBitLine ? 0 : 0x20) |
                                     (zeroBitLine ? 0 : 0x10));
  }

  std::string noAnswerHint() const override {
    return "is orvosim running on " + link_->path() + "?";
  }

 private:
  static constexpr std::uint32_t kPollsBeforeYield = 4096;
  std::unique_ptr<wire::Wire> link_;
  std::uint32_t idlePolls_ = 0;
};

class PpdevPort : public PortBackend {
 public:
  PpdevPort(int fd, std::string node) : fd_(fd), node_(std::move(node)) {}
  ~PpdevPort() override {
    writeData(kReleaseBoth);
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

 private:
  int fd_;
  std::string node_;
};

std::unique_ptr<PortBackend> openPpdev(const std::string& node, std::string& error) {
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

// The ppdev node whose port has this base address, from
// /proc/sys/dev/parport/parportN/base-addr (which holds it in decimal).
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

#ifdef ORVO_HAVE_DIRECT_IO
class DirectPort : public PortBackend {
 public:
  explicit DirectPort(std::uint16_t base) : base_(base) {}
  ~DirectPort() override {
    writeData(kReleaseBoth);
    ioperm(base_, 3, 0);
  }
  void writeData(std::uint8_t value) override { outb(value, base_); }
  std::uint8_t readStatus() override { return inb(static_cast<std::uint16_t>(base_ + 1)); }
  void settle() override {
    for (int k = 0; k < kSettleReads; ++k) readStatus();
  }
  std::string noAnswerHint() const override {
    return "is the cable plugged in at port " + hex(base_) + " and the device on?";
  }

 private:
  std::uint16_t base_;
};

// Writing to an arbitrary I/O address can hang the machine, so direct I/O is
// only done where a parallel port is known to sit.
bool isParallelPortAddress(std::uint16_t base) {
  if (base == 0x3BC || base == 0x378 || base == 0x278) return true;
  std::ifstream ioports("/proc/ioports");
  std::string line;
  while (std::getline(ioports, line)) {
    if (line.find("parport") == std::string::npos) continue;
    unsigned first = 0, last = 0;
    if (std::sscanf(line.c_str(), " %x-%x", &first, &last) == 2 && first <= base &&
        base + 2u <= last)
      return true;
  }
  return false;
}

std::unique_ptr<PortBackend> openDirect(std::uint16_t base, std::string& error) {
  if (!isParallelPortAddress(base)) {
    error = "direct I/O was not tried: " + hex(base) +
            " is not a parallel port address (0x378, 0x278, 0x3bc, or a parport in /proc/ioports)";
    return nullptr;
  }
  if (ioperm(base, 3, 1) != 0) {
    error = "direct I/O at " + hex(base) + " was refused (" + std::strerror(errno) +
            "): it needs root and a kernel without lockdown";
    return nullptr;
  }
  return std::make_unique<DirectPort>(base);
}
#else
std::unique_ptr<PortBackend> openDirect(std::uint16_t, std::string& error) {
  error = "direct I/O is not available on this processor";
  return nullptr;
}
#endif

std::unique_ptr<PortBackend> openNamedLink(const std::string& path, std::string& error) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    error = "ORVO_LINK names " + path + ", which does not exist (" + std::strerror(errno) +
            "): start orvosim " + path + " first, or name a /dev/parportN device";
    return nullptr;
  }
  if (S_ISCHR(info.st_mode)) return openPpdev(path, error);
  if (!S_ISREG(info.st_mode)) {
    error = "ORVO_LINK names " + path + ", which is neither a wire file nor a ppdev device";
    return nullptr;
  }
  std::string why;
  auto link = wire::Wire::attach(path, why);
  if (!link) {
    error = why;
    return nullptr;
  }
  return std::make_unique<WirePort>(std::move(link));
}

}  // namespace

std::unique_ptr<PortBackend> openPortBackend(std::uint16_t base, std::string& error) {
  if (const char* named = std::getenv("ORVO_LINK"); named != nullptr && *named != '\0')
    return openNamedLink(named, error);

  std::string ppdevWhy;
  std::string node = ppdevNodeFor(base);
  if (node.empty()) {
    ppdevWhy = "no ppdev device has base address " + hex(base) +
               " (load the drivers with sudo modprobe parport_pc ppdev; the ports and their "
               "base addresses are in /proc/sys/dev/parport/*/base-addr)";
  } else if (auto port = openPpdev(node, ppdevWhy)) {
    return port;
  }
  std::string directWhy;
  if (auto port = openDirect(base, directWhy)) return port;
  error = "cannot reach the parallel port at " + hex(base) + ": " + ppdevWhy + "; " + directWhy +
          ". To use the virtual link instead, set ORVO_LINK to the wire file of orvosim.";
  return nullptr;
}
