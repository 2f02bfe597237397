#include "link/driver.h"

#include <cstdint>
#include <cstdio>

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

// The acknowledgment line the PC has just released after a bit received,
// for the pause that follows; 0 after a bit sent.
std::uint8_t acknowledgmentReleased = 0;

// Reads the status register until done(status) holds; gives up after the
// link's limit.
template <typename Done>
void awaitStatus(Done done) {
  Link& link = *openLink;
  PortBackend& port = link.port();
  if (!pollUntil([&] { return done(port.readStatus()); }, link.waitLimit(), port.pause()))
    link.giveUp();
  link.deviceAnswered();
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The number a port text holds, read the same whatever the C library: white
// space, one sign, 0x hexadecimal, a leading 0 octal, else decimal, up to
// the first character that is not a digit, clamped to 32 signed bits.
std::int32_t portNumber(const char* text) {
  const char* c = text;
  while (isSpace(*c)) ++c;
  bool negative = *c == '-';
  if (*c == '+' || *c == '-') ++c;
  int base = 10;
  if (c[0] == '0' && (c[1] == 'x' || c[1] == 'X') && digitValue(c[2]) < 16) {
    base = 16;
    c += 2;
  } else if (c[0] == '0') {
    base = 8;
  }
  constexpr std::int64_t kBeyond = std::int64_t{1} << 32;
  std::int64_t magnitude = 0;
  for (; digitValue(*c) < base; ++c)
    if (magnitude < kBeyond) magnitude = magnitude * base + digitValue(*c);
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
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
  port_->release();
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
    OUT_PORT = static_cast<std::uint16_t>(static_cast<std::uint32_t>(portNumber(text)) & 0xFFFF);
  }
  IN_PORT = static_cast<std::uint16_t>(OUT_PORT + 1);
}

void releaseLines() { openLink->port().release(); }

void Wait() {
  std::uint8_t released = acknowledgmentReleased;
  acknowledgmentReleased = 0;
  if (released == 0) return;
  PortBackend& port = openLink->port();
  for (int k = 0; k < kReleaseReads && (port.readStatus() & released) == 0; ++k) {
  }
}

void Wait1(std::uint8_t mask) {
  awaitStatus([mask](std::uint8_t status) { return (status & mask) == 0; });
}

void Wait2(std::uint8_t mask) {
  awaitStatus([mask](std::uint8_t status) { return (status & mask) != 0; });
}

// The pause after a bit sent costs nothing: its last step ends when the
// device has released its acknowledgment, which the device does only once it
// has seen the PC's line released, so that line has risen by then.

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
    bool one = (port.readStatus() & kBothLines) == kZeroBitLine;
    if (one) {
      byte |= Bits[i];
      port.writeData(lines::kPullZeroBitLine);
      Wait2(kOneBitLine);
    } else {
      port.writeData(lines::kPullOneBitLine);
      Wait2(kZeroBitLine);
    }
    port.writeData(lines::kReleased);
    // Until the acknowledgment reads released, the next bit's first reads
    // would take it for the device's.
    acknowledgmentReleased = one ? kZeroBitLine : kOneBitLine;
    Wait();
  }
  return byte;
}
