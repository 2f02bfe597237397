// The port through direct I/O: the processor's in and out instructions,
// with the kernel's leave from ioperm.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "link/ports.h"
#include "wire/lines.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>

namespace {

constexpr int kSettleReads = 4;
// Data at base, status at base + 1 and control at base + 2; ioperm grants and revokes all three.
constexpr unsigned kRegisters = 3;

// Runs in a signal handler, so it does a single port write and touches no object; the base address
// travels in the context integer.
void releaseFromHandler(std::intptr_t base) {
  outb(lines::kReleased, static_cast<std::uint16_t>(base));
}

class DirectPort : public PortBackend {
 public:
  explicit DirectPort(std::uint16_t base) : base_(base) {}
  // The lines are released first: once ioperm has taken the leave back, outb would fault.
  ~DirectPort() override {
    writeData(lines::kReleased);
    ioperm(base_, kRegisters, 0);
  }
  void writeData(std::uint8_t value) override { outb(value, base_); }
  std::uint8_t readStatus() override { return inb(static_cast<std::uint16_t>(base_ + 1)); }
  void settle() override {
    // Each read of the port takes bus time, so the values are dropped and the reads alone make the
    // delay.
    for (int k = 0; k < kSettleReads; ++k) readStatus();
  }
  std::string noAnswerHint() const override {
    return "is the cable plugged in at port " + hexAddress(base_) + " and the device on?";
  }
  std::string describe() const override { return "direct I/O at " + hexAddress(base_); }
  SignalSafeRelease signalSafeRelease() const override { return {releaseFromHandler, base_}; }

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
    // The leading space skips the indentation of nested ranges. All three registers must lie
    // inside: a line "d010-d012 : parport0" admits base 0xd010, since 0xd012 <= 0xd012, but not
    // 0xd011.
    if (std::sscanf(line.c_str(), " %x-%x", &first, &last) == 2 && first <= base &&
        base + 2u <= last)
      return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<PortBackend> openDirectPort(std::uint16_t base, std::string& error) {
  if (!isParallelPortAddress(base)) {
    error = "direct I/O was not tried: " + hexAddress(base) +
            " is not a parallel port address (0x378, 0x278, 0x3bc, or a parport in /proc/ioports)";
    return nullptr;
  }
  // The leave goes to the calling thread, not the whole process; no DirectPort is made here
  // without it.
  if (ioperm(base, kRegisters, 1) != 0) {
    error = "direct I/O at " + hexAddress(base) + " was refused (" + std::strerror(errno) +
            "): it needs root and a kernel without lockdown";
    return nullptr;
  }
  return std::make_unique<DirectPort>(base);
}

#else

std::unique_ptr<PortBackend> openDirectPort(std::uint16_t, std::string& error) {
  error = "direct I/O is not available on this processor";
  return nullptr;
}

#endif
