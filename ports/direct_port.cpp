// The port through direct I/O: the processor's in and out instructions,
// with the kernel's leave from ioperm.
#include <cerrno>
#include <cstring>

#include "ports/parports.h"
#include "ports/port_os.h"
#include "ports/ports.h"
#include "wire/lines.h"

namespace {

// The data and status registers; the control register is never touched.
constexpr unsigned kRegisters = 2;

void releaseFromHandler(std::intptr_t base) {
  port_os::outb(lines::kReleased, static_cast<std::uint16_t>(base));
}

class DirectPort : public PortBackend {
 public:
  explicit DirectPort(std::uint16_t base)
      : base_(base), status_(static_cast<std::uint16_t>(base + 1)) {}
  ~DirectPort() override {
    release();
    port_os::ioperm(base_, kRegisters, 0);
  }
  void writeData(std::uint8_t value) override { port_os::outb(value, base_); }
  std::uint8_t readStatus() override { return port_os::inb(status_); }
  Said noAnswerHint() const override {
    return {"", "is the cable plugged in at port " + hexAddress(base_) + " and the device on?"};
  }
  std::string describe() const override { return "direct I/O at " + hexAddress(base_); }
  SignalSafeRelease signalSafeRelease() const override { return {releaseFromHandler, base_}; }

 private:
  std::uint16_t base_;
  std::uint16_t status_;
};

Diagnosis iopermFailure(std::uint16_t base, int failure) {
  std::string refused =
      "direct I/O at " + hexAddress(base) + " was refused (ioperm: " + std::strerror(failure) + ")";
  if (failure == ENOSYS)
    return Diagnosis("direct I/O at " + hexAddress(base) +
                     " is impossible: this kernel has no I/O-port access at all (ioperm: " +
                     std::strerror(failure) + "), so running as root will not help")
        .also({"only ppdev can reach the port", "sudo modprobe parport_pc ppdev", true});
  if (failure == EPERM)
    return Diagnosis(refused +
                     ": it needs root, and a kernel that is not locked down (with lockdown, even "
                     "root is refused)")
        .also({"ppdev needs neither", "sudo modprobe parport_pc ppdev", true});
  return Diagnosis(refused);
}

}  // namespace

std::unique_ptr<PortBackend> openDirectPort(std::uint16_t base, Diagnosis& error) {
  // Writing to an arbitrary I/O address can hang the machine, so direct I/O
  // is only done where a parallel port is known to sit.
  std::string ioports;
  if (readIoports(ioports) != 0) ioports.clear();
  std::string why;
  if (!directIoAllowed(ioports, base, why)) {
    error = Diagnosis("direct I/O was not tried: " + why);
    return nullptr;
  }
  if (port_os::ioperm(base, kRegisters, 1) != 0) {
    error = iopermFailure(base, errno);
    return nullptr;
  }
  return std::make_unique<DirectPort>(base);
}
