#include "device/handshake.h"

#include <algorithm>

#include "common/clock.h"
#include "common/poll.h"

namespace {

using lines::kPullOneBitLine;
using lines::kPullZeroBitLine;
using lines::kReleased;

// A wait on the sender that has lasted this long may look whether the lines
// still reach one: a system call, which a prompt sender never waits for.
constexpr double kLongWaitSeconds = 1;

class RealClock final : public MonotonicClock<DeviceClock> {
 public:
  void sleep(double seconds) override { sleepUntilSeconds(now() + seconds); }
  void sleepUntil(double when) override { sleepUntilSeconds(when); }
};

}  // namespace

std::uint32_t DeviceClock::pollsPerRead() const { return kPollsPerClockRead; }

DeviceClock& realClock() {
  static RealClock clock;
  return clock;
}

// The first polls do not read the clock, so that a prompt sender costs
// nothing but the polls.
[[gnu::hot]] std::uint8_t DeviceSide::waitPc(lines::Awaited awaited, double limit) {
  std::uint8_t pc = kReleased;
  std::uint32_t tightPolls = pollsPerRead_;
  // The wait goes in spans of kLongWaitSeconds, so that lines that are
  // gone are noticed between two, never while the sender answers.
  for (double waited = 0;; waited += kLongWaitSeconds) {
    double span = kLongWaitSeconds;
    if (limit > 0) span = std::min(span, limit - waited);
    if (lines_.awaitPc(awaited, span, tightPolls, clock_, pc)) break;
    if (limit > 0 && waited + span >= limit) throw SenderSilent("no bit from the sender");
    if (lines_.gone()) throw LinesGone("the lines are gone");
    tightPolls = 0;
  }
  return pc;
}

[[gnu::hot]] std::uint8_t DeviceSide::receiveByte() {
  std::uint8_t byte = 0;
  for (int i = 0; i < 8; ++i) {
    beforeBit();
    // The sender's first drive, read once by awaitSender, is this bit's.
    std::uint8_t pc = firstDrive_ != kReleased
                          ? firstDrive_
                          : waitPc(lines::kSomethingPulled, senderCame ? timeout_ : firstWait_);
    firstDrive_ = kReleased;
    senderCame = true;
    // Each line's bit of the drive in one test (a one pulls the one-bit line
    // and not the other; 0 pulls both): the bits follow the data, and a
    // branch on each line would often be missed.
    std::uint8_t pulled = pc & kReleased;
    bool one = pulled == kPullOneBitLine;
    if (pulled == 0) bothLinesPulled = true;
    byte = static_cast<std::uint8_t>(byte | unsigned{one} << i);
    drive(one ? kPullZeroBitLine : kPullOneBitLine);
    waitPc(lines::kAllReleased, timeout_);
    drive(kReleased);
  }
  return byte;
}

[[gnu::hot]] void DeviceSide::sendByte(std::uint8_t byte) {
  for (int i = 0; i < 8; ++i) {
    beforeBit();
    bool one = (byte >> i) & 1;
    drive(one ? kPullOneBitLine : kPullZeroBitLine);
    if (one)
      waitPc(lines::kZeroBitLinePulled, timeout_);
    else
      waitPc(lines::kOneBitLinePulled, timeout_);
    drive(kReleased);
    waitPc(lines::kAllReleased, timeout_);
  }
}

void DeviceSide::awaitSender() { firstDrive_ = waitPc(lines::kSomethingPulled, firstWait_); }

bool DeviceSide::senderGoesOnWithin(double seconds) {
  if (seconds <= 0) return false;
  if (timeout_ > 0 && seconds > timeout_) seconds = timeout_;
  try {
    waitPc(lines::kSomethingPulled, seconds);
    return true;
  } catch (const SenderSilent&) {
    return false;
  }
}

void DeviceSide::stall(double seconds) {
  if (seconds > 0) {
    clock_.sleep(seconds);
    return;
  }
  do clock_.sleep(timeout_ > 0 ? timeout_ : 3600);
  while (timeout_ <= 0);
  throw DeviceGone("stalled for good");
}

void DeviceSide::stick(std::uint8_t stuckDrive) {
  stuck_ &= static_cast<std::uint8_t>(stuckDrive | ~kReleased);
  drive(own_);
}

void DeviceSide::noise(std::uint32_t seed) {
  noiseState_ = seed != 0 ? seed : 1;
  noisy_ = true;
}

[[gnu::hot]] void DeviceSide::drive(std::uint8_t value) {
  own_ = value;
  lines_.drive(static_cast<std::uint8_t>(value & stuck_));
}

[[gnu::hot]] void DeviceSide::beforeBit() {
  if (bitDelay_ > 0) clock_.sleep(bitDelay_);
  if (noisy_) {
    noiseState_ ^= noiseState_ << 13;
    noiseState_ ^= noiseState_ >> 17;
    noiseState_ ^= noiseState_ << 5;
    lines_.setOtherStatusBits(static_cast<std::uint8_t>(noiseState_ >> 24));
  }
}
