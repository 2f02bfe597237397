#include "link/bridge_link.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "bridge/host/client.h"
#include "wire/lines.h"

namespace {

// The client's failures as the link's: the device that stopped answering,
// or the way to it that failed.
template <typename Step>
void asLinkFailure(Step step) {
  try {
    step();
  } catch (const bridge::Failure& failure) {
    if (failure.kind() == bridge::Failure::Kind::TimedOut) throw LinkTimeout(failure.what());
    throw PortFailure(failure.what());
  }
}

class BridgeLink : public ByteLink {
 public:
  BridgeLink(std::unique_ptr<bridge::Client> client, const LinkTimeouts& timeouts)
      : client_(std::move(client)) {
    asLinkFailure([&] { client_->setTimeouts(timeouts.firstAnswer, timeouts.later); });
  }
  BridgeLink(const BridgeLink&) = delete;
  BridgeLink& operator=(const BridgeLink&) = delete;

  // Each frame's bytes are told as the bridge answers it, and a run ends
  // with its last answer: what is shown as gone has gone.
  void send(std::span<const Bytes> pieces, RunProgress& progress) override {
    asLinkFailure([&] {
      std::size_t before = 0;
      for (Bytes piece : pieces) {
        client_->send(piece, [&, before](std::size_t done) { progress.gone(before + done); });
        before += piece.size();
      }
    });
  }
  void receive(std::span<std::uint8_t> reply, RunProgress& progress) override {
    asLinkFailure([&] { client_->receive(reply, [&](std::size_t done) { progress.gone(done); }); });
  }
  void release() noexcept override { client_->release(); }
  void setExchange(const char* name) override { client_->setExchange(name); }
  // The bridge holds the turn itself after every reply.
  void settle() override {}
  void releaseOnSignals() override { client_->stopOnSignals(); }
  DevicePace pace() const override {
    bridge::Reactions reactions;
    asLinkFailure([&] { reactions = client_->reactions(); });
    return {reactions.slowestReaction, reactions.lastHold};
  }
  // As the bridge reads them once it has released its own side.
  std::uint8_t readLines() override {
    client_->release();
    return static_cast<std::uint8_t>((client_->oneBitLinePulled() ? 0 : lines::kOneBitLine) |
                                     (client_->zeroBitLinePulled() ? 0 : lines::kZeroBitLine));
  }
  std::string describe() const override { return "the bridge on " + client_->path(); }

 private:
  std::unique_ptr<bridge::Client> client_;
};

bool isSerialPath(const char* path) {
  for (const char* prefix : {"/dev/tty", "/dev/serial/", "/dev/pts/"})
    if (std::strncmp(path, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

}  // namespace

bool namesSerialPort(const char* portText) {
  if (portText == nullptr) return false;
  if (isSerialPath(portText)) return true;
  if (std::strchr(portText, '/') == nullptr) return false;
  char resolved[PATH_MAX];
  if (realpath(portText, resolved) != nullptr) return isSerialPath(resolved);
  // A link to a terminal that is gone, as a board's is once it is
  // unplugged, still names that terminal: the bridge's opener then says
  // that it is missing, not the ppdev one that it is no parallel port.
  ssize_t length = readlink(portText, resolved, sizeof resolved - 1);
  if (length <= 0) return false;
  resolved[length] = '\0';
  return isSerialPath(resolved);
}

std::unique_ptr<ByteLink> openBridgeLink(const std::string& path, const LinkTimeouts& timeouts,
                                         Diagnosis& error) {
  bridge::OpenFailure failure;
  auto client = bridge::Client::open(path, failure);
  if (!client) {
    error = Diagnosis(failure.finding, failure.remedy);
    return nullptr;
  }
  try {
    return std::make_unique<BridgeLink>(std::move(client), timeouts);
  } catch (const LinkFailure& failed) {
    error = Diagnosis(failed.what());
    return nullptr;
  }
}
