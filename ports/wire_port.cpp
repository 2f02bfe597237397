// The port as the virtual link: the PC's side of a wire file.
#include <memory>

#include "ports/ports.h"
#include "wire/wire.h"

namespace {

// The context is the address of a WirePort's signalPublisher_ carried as an integer, so it must
// still point at that live member when the handler runs.
void releaseFromHandler(std::intptr_t context) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  wire::Wire::publish(*reinterpret_cast<const wire::Wire::Publisher*>(context), lines::kReleased);
}

class WirePort final : public PortBackend {
 public:
  // Members initialise in declaration order: link is moved into wire_ first, so the publisher has
  // to be taken from wire_, as link is null by then.
  explicit WirePort(std::unique_ptr<wire::Wire> link)
      : wire_(std::move(link)), signalPublisher_(wire_->publisher()) {}
  // The body runs before the members are destroyed, so wire_ can still carry this last write.
  ~WirePort() override { writeData(lines::kReleased); }

  [[gnu::hot]] void writeData(std::uint8_t value) override { wire_->drive(value); }
  std::uint8_t readStatus() override { return wire_->pcStatus(); }

  Said noAnswerHint() const override {
    // A holder of 0 is taken as no process on the device side; otherwise the message names the
    // process.
    pid_t device = wire_->deviceHolder();
    if (device == 0) return {"", "is orvosim running on " + wire_->path() + "?"};
    return {"process " + std::to_string(device) + " holds " + wire_->path() +
                " as its device but does not answer",
            "is it stopped, or stalled on purpose?"};
  }
  std::string describe() const override { return "the virtual link " + wire_->path(); }
  wire::Wire& pause() override { return *wire_; }
  // Same body as the base version, but here *this is a WirePort, so the template is instantiated
  // for this final class and its polls avoid virtual calls.
  [[gnu::hot]] std::uint32_t awaitStatus(lines::Awaited awaited, double limitSeconds,
                                         Clock& clock) override {
    return awaitStatusOf(*this, awaited, limitSeconds, clock);
  }

  SignalSafeRelease signalSafeRelease() const override {
    return {releaseFromHandler, reinterpret_cast<std::intptr_t>(&signalPublisher_)};
  }

 private:
  std::unique_ptr<wire::Wire> wire_;
  // What a handler needs of the wire: it may call nothing of the object.
  const wire::Wire::Publisher signalPublisher_;
};

}  // namespace

std::unique_ptr<PortBackend> openWirePort(const std::string& path, Diagnosis& error) {
  auto link = wire::Wire::attach(path, error);
  if (!link) return nullptr;
  return std::make_unique<WirePort>(std::move(link));
}
