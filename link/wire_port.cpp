// The port as the virtual link: the PC's side of a wire file.
#include <memory>

#include "link/ports.h"
#include "wire/wire.h"

namespace {

// One wire per program: where its handler publishes the release.
wire::Wire::Publisher signalPublisher{};

// Ignores its argument: the publisher comes from signalPublisher, so signalSafeRelease() has to
// fill that before a signal can lead here.
void releaseFromHandler(std::intptr_t) { wire::Wire::publish(signalPublisher, lines::kReleased); }

class WirePort : public PortBackend {
 public:
  explicit WirePort(std::unique_ptr<wire::Wire> link) : link_(std::move(link)) {}
  // The body runs before link_ is destroyed, so the released value is driven while the wire object
  // still exists.
  ~WirePort() override { writeData(lines::kReleased); }

  void writeData(std::uint8_t value) override { link_->drive(value); }
  std::uint8_t readStatus() override { return link_->pcStatus(); }

  std::string noAnswerHint() const override {
    pid_t device = link_->deviceHolder();
    if (device == 0) return "is orvosim running on " + link_->path() + "?";
    return "process " + std::to_string(device) + " holds " + link_->path() +
           " as its device but does not answer: is it stopped, or stalled on purpose?";
  }
  std::string describe() const override { return "the virtual link " + link_->path(); }
  PollPause& pause() override { return *link_; }

  // Const, yet it sets the file-level signalPublisher, since the handler gets no pointer to the
  // port. A later call replaces the publisher, which suits a single wire per program. The 0 is
  // only a filler.
  SignalSafeRelease signalSafeRelease() const override {
    signalPublisher = link_->publisher();
    return {releaseFromHandler, 0};
  }

 private:
  std::unique_ptr<wire::Wire> link_;
};

}  // namespace

std::unique_ptr<PortBackend> openWirePort(const std::string& path, std::string& error) {
  auto link = wire::Wire::attach(path, error);
  if (!link) return nullptr;
  return std::make_unique<WirePort>(std::move(link));
}
