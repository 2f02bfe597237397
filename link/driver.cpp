#include "link/driver.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "common/poll.h"
#include "common/signals.h"
#include "wire/lines.h"

std::uint16_t OUT_PORT = 0;
std::uint16_t IN_PORT = 0;
const std::uint8_t Bits[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

namespace {

using lines::kBothLines;
using lines::kOneBitLine;
using lines::kZeroBitLine;

Link* openLink = nullptr;

// Reads the status register until done(status) holds; gives up after the
// link's limit.
template <typename Done>
void awaitStatus(Done done) {
  Link& link = *openLink;
  PortBackend& port = link.port();
  if (!pollUntil([&] { return done(port.readStatus()); }, link.waitLimit())) link.giveUp();
  link.deviceAnswered();
}

}  // namespace

Link::Link(std::unique_ptr<PortBackend> port, LinkTimeouts timeouts)
    : owned_(std::move(port)), port_(owned_.get()), timeouts_(timeouts) {
  openLink = this;
}

Link::Link(PortBackend& port, LinkTimeouts timeouts) : port_(&port), timeouts_(timeouts) {
  openLink = this;
}

Link::~Link() {
  port_->writeData(lines::kReleased);
  disarmOnSignals(signalSlot_);
  owned_.reset();
  if (openLink == this) openLink = nullptr;
}

void Link::releaseOnSignals() {
  SignalSafeRelease release = port_->signalSafeRelease();
  if (release.release != nullptr && signalSlot_ < 0)
    signalSlot_ = armOnSignals(release.release, release.context);
}

void Link::giveUp() const {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", waitLimit());
  throw LinkTimeout(std::string("no answer from the device to the ") + exchange_ + " within " +
                    seconds + " s: " + port_->noAnswerHint());
}

void setPort(const char* text) {
  if (text == nullptr) {
    OUT_PORT = DEFAULT_PORT;
  } else {
    long long value = std::strtoll(text, nullptr, 0);
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    OUT_PORT = static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFF);
  }
  IN_PORT = static_cast<std::uint16_t>(OUT_PORT + 1);
}

void releaseLines() { openLink->port().writeData(lines::kReleased); }

void Wait() { openLink->port().settle(); }

void Wait1(std::uint8_t mask) {
  awaitStatus([mask](std::uint8_t status) { return (status & mask) == 0; });
}

void Wait2(std::uint8_t mask) {
  awaitStatus([mask](std::uint8_t status) { return (status & mask) != 0; });
}

std::uint8_t sendOrvo(std::uint8_t Octet) {
  PortBackend& port = openLink->port();
  for (int i = 0; i < 8; ++i) {
    bool one = (Octet & Bits[i]) != 0;
    std::uint8_t acknowledgment = one ? kZeroBitLine : kOneBitLine;
    port.writeData(one ? lines::kPullOneBitLine : lines::kPullZeroBitLine);
    Wait1(acknowledgment);
    port.writeData(lines::kReleased);
    Wait2(acknowledgment);
    Wait();
  }
  return Octet;
}

std::uint8_t getOrvo() {
  PortBackend& port = openLink->port();
  std::uint8_t byte = 0;
  for (int i = 0; i < 8; ++i) {
    awaitStatus([](std::uint8_t status) { return (status & kBothLines) != kBothLines; });
    if ((port.readStatus() & kBothLines) == kZeroBitLine) {
      byte |= Bits[i];
      port.writeData(lines::kPullZeroBitLine);
      Wait2(kOneBitLine);
    } else {
      port.writeData(lines::kPullOneBitLine);
      Wait2(kZeroBitLine);
    }
    port.writeData(lines::kReleased);
    Wait();
  }
  return byte;
}
