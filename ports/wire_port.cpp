// The port as the virtual link: the PC's side of a wire file.
#include <memory>

#include "ports/ports.h"
#include "wire/wire.h"

namespace {

// One wire per program: where its handler publishes the release.
wire::Wire::Publisher signalPublisher{};

void releaseFromHandler(std::intptr_t) { wire::Wire::publish(signalPublisher, lines::kReleased); }

class WirePort final : public PortBackend {
 public:
  // The handler's publisher is set here, once: there is one link at a time.
  explicit WirePort(std::unique_ptr<wire::Wire> link) : wire_(std::move(link)) {
    signalPublisher = wire_->publisher();
  }
  ~WirePort() override { writeData(lines::kReleased); }

  [[gnu::hot]] void writeData(std::uint8_t value) override { wire_->drive(value); }
  std::uint8_t readStatus() override { return wire_->pcStatus(); }

  Said noAnswerHint() const override {
    pid_t device = wire_->deviceHolder();
    if (device == 0) return {"", "is orvosim running on " + wire_->path() + "?"};
    return {"process " + std::to_string(device) + " holds " + wire_->path() +
                " as its device but does not answer",
            "is it stopped, or stalled on purpose?"};
  }
  std::string describe() const override { return "the virtual link " + wire_->path(); }
  wire::Wire& pause() override { return *wire_; }
  [[gnu::hot]] std::uint32_t awaitStatus(lines::Awaited awaited, double limitSeconds,
                                         Clock& clock) override {
    return awaitStatusOf(*this, awaited, limitSeconds, clock);
  }

  SignalSafeRelease signalSafeRelease() const override { return {releaseFromHandler, 0}; }

 private:
  std::unique_ptr<wire::Wire> wire_;
};

}  // namespace

std::unique_ptr<PortBackend> openWirePort(const std::string& path, Diagnosis& error) {
  auto link = wire::Wire::attach(path, error);
  if (!link) return nullptr;
  return std::make_unique<WirePort>(std::move(link));
}
