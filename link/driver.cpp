#include "link/driver.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "common/decimal.h"
#include "common/poll.h"
#include "common/signals.h"
#include "link/port_text.h"
#include "wire/lines.h"

// Set by selectPort (link/link_kinds.h) in the programs; setPort, which
// only reads the address from a port text, is left to callers that want no
// link.  The backends are opened from the base selectPort chose and reach
// the status register their own way (ppdev by its descriptor, direct I/O at
// the base plus one, the wire in its file), so IN_PORT is kept as the
// address of that register and nothing reads it.
std::uint16_t OUT_PORT = 0;
std::uint16_t IN_PORT = 0;
const std::uint8_t Bits[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

namespace {

using lines::kBothLines;
using lines::kOneBitLine;
using lines::kZeroBitLine;

// Reads the status register until it reads as awaited, and returns how
// many reads that took; gives up after the link's limit.
[[gnu::hot]] std::uint32_t awaitStatus(lines::Awaited awaited) {
  BitLink& link = *BitLink::current();
  std::uint32_t reads = link.port().awaitStatus(awaited, link.waitLimit(), link.clock());
  if (reads == 0) link.giveUp();
  link.deviceAnswered();
  return reads;
}

[[gnu::hot]] std::uint32_t awaitReleased(std::uint8_t mask) {
  return awaitStatus({mask, 0, false});
}

}  // namespace

BitLink* BitLink::current_ = nullptr;

BitLink::BitLink(std::unique_ptr<PortBackend> port, LinkTimeouts timeouts, TurnHold hold,
                 Clock& clock)
    : BitLink(*port, timeouts, hold, clock) {
  owned_ = std::move(port);
}

BitLink::BitLink(PortBackend& port, LinkTimeouts timeouts, TurnHold hold, Clock& clock)
    : port_(&port), timeouts_(timeouts), hold_(hold), clock_(clock) {
  if (current_ != nullptr) throw std::logic_error("a second link while one is open");
  current_ = this;
}

BitLink::~BitLink() {
  port_->release();
  disarmOnSignals(signalSlot_);
  owned_.reset();
  current_ = nullptr;
}

void BitLink::bitReceived(const BitTiming& bit, std::uint8_t acknowledgment) {
  // The device's reaction to the PC's last release, if it came in this
  // reply, counts as much as its reaction to the acknowledgment.
  if (releasedAt_ > 0) {
    slowestSeconds_ = std::max(slowestSeconds_, bit.acknowledgedAt - releasedAt_);
    slowestReads_ = std::max(slowestReads_, bit.readsToNextBit);
  }
  slowestSeconds_ = std::max(slowestSeconds_, bit.releasedAt - bit.acknowledgedAt);
  slowestReads_ = std::max(slowestReads_, bit.readsToRelease);
  releasedAt_ = bit.releasedAt;
  acknowledgmentReleased_ = acknowledgment;
}

std::uint8_t BitLink::takeReleasedAcknowledgment() {
  std::uint8_t released = acknowledgmentReleased_;
  acknowledgmentReleased_ = 0;
  return released;
}

void BitLink::holdTurn() {
  double hold =
      std::min(hold_.ceilingSeconds, std::max(hold_.floorSeconds, hold_.margin * slowestSeconds_));
  constexpr double kMostReads = 1 << 16;
  auto reads =
      static_cast<std::uint32_t>(std::min(kMostReads, std::ceil(hold_.margin * slowestReads_)));
  double until = releasedAt_ + hold;
  // Reading the lines while holding them lets a device that notices a
  // change only after some reads notice this one.
  double now = clock_.now();
  for (std::uint32_t done = 0; done < reads || now < until; ++done) {
    port_->readStatus();
    now = clock_.now();
  }
  pace_ = {slowestSeconds_, now - releasedAt_};
  releasedAt_ = 0;
  slowestSeconds_ = 0;
  slowestReads_ = 0;
}

void BitLink::releaseOnSignals() {
  SignalSafeRelease release = port_->signalSafeRelease();
  if (release.release != nullptr && signalSlot_ < 0)
    signalSlot_ = armOnSignals(release.release, release.context);
}

void BitLink::giveUp() const {
  std::string seconds = secondsText(waitLimit());
  throw LinkTimeout(Diagnosis()
                        .also(port_->noAnswerHint())
                        .about(std::string("no answer from the device to the ") + exchange_ +
                               " within " + seconds + " s"));
}

[[gnu::hot]] void BitLink::send(std::span<const Bytes> pieces, RunProgress& progress) {
  std::size_t gone = 0;
  for (Bytes piece : pieces)
    for (std::uint8_t Octet : piece) {
      sendOrvo(Octet);
      progress.gone(++gone);
    }
}

void BitLink::receive(std::span<std::uint8_t> reply, RunProgress& progress) {
  for (std::size_t k = 0; k < reply.size(); ++k) {
    reply[k] = getOrvo();
    progress.gone(k + 1);
  }
}

void setPort(const char* text) {
  OUT_PORT = text == nullptr ? DEFAULT_PORT : *portAddress(text, PortTextRule::AsTheSendersRead);
  IN_PORT = static_cast<std::uint16_t>(OUT_PORT + 1);
}

void releaseLines() { BitLink::current()->port().release(); }

[[gnu::hot]] void Wait() {
  std::uint8_t released = BitLink::current()->takeReleasedAcknowledgment();
  if (released == 0) return;
  PortBackend& port = BitLink::current()->port();
  for (int k = 0; k < kReleaseReads && (port.readStatus() & released) == 0; ++k) {
  }
}

[[gnu::hot]] void Wait1(std::uint8_t mask) { awaitStatus({mask, 0, true}); }

[[gnu::hot]] void Wait2(std::uint8_t mask) { awaitReleased(mask); }

// The pause after a bit sent costs nothing: its last step ends when the
// device has released its acknowledgment, which the device does only once it
// has seen the PC's line released, so that line has risen by then.

[[gnu::hot]] std::uint8_t sendOrvo(std::uint8_t Octet) {
  BitLink& link = *BitLink::current();
  link.holdTurnIfDue();
  PortBackend& port = link.port();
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

// Replies are short, so a received bit can afford two clock reads: they
// measure how fast the device reacts, for the turn that follows the reply.
std::uint8_t getOrvo() {
  BitLink& link = *BitLink::current();
  PortBackend& port = link.port();
  std::uint8_t byte = 0;
  for (int i = 0; i < 8; ++i) {
    std::uint32_t noticed = awaitStatus({kBothLines, kBothLines, false});
    bool one = (port.readStatus() & kBothLines) == kZeroBitLine;
    double acknowledged = link.clock().now();
    std::uint32_t reads = 0;
    if (one) {
      byte |= Bits[i];
      port.writeData(lines::kPullZeroBitLine);
      reads = awaitReleased(kOneBitLine);
    } else {
      port.writeData(lines::kPullOneBitLine);
      reads = awaitReleased(kZeroBitLine);
    }
    port.writeData(lines::kReleased);
    double released = link.clock().now();
    // Until the acknowledgment reads released, the next bit's first reads
    // would take it for the device's.
    link.bitReceived({acknowledged, released, noticed, reads}, one ? kZeroBitLine : kOneBitLine);
    Wait();
  }
  return byte;
}
