// The device emulator fed the bytes of a sender, handshaked bit by bit by a
// model of the PC's end of the lines, with a clock that only moves when it
// is read, so that no run waits on real time.
//
// Input: fuzz/emulator_input.h.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "device/emulator.h"
#include "fuzz/emulator_input.h"
#include "wire/lines.h"

namespace {

using lines::kPullOneBitLine;
using lines::kPullZeroBitLine;
using lines::kReleased;
using lines::pullsOneBitLine;

using fuzz::kEscape;

class SteppingClock : public DeviceClock {
 public:
  double now() override { return seconds_ += 0.1; }
  void sleep(double seconds) override { seconds_ += seconds; }
  std::uint32_t pollsPerRead() const override { return 1; }

 private:
  double seconds_ = 0;
};

// The model moves only when it is polled: a wait has nothing to wait for
// between two polls.
class NoPause : public PollPause {
 public:
  void pause(std::uint32_t, double, double) override {}
};

// The PC's end: it sends the input's bits when the lines are idle and
// acknowledges every bit the device sends.
class SenderModel : public DeviceLines {
 public:
  SenderModel(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  void drive(std::uint8_t value) override {
    device_ = value;
    if (value == kReleased) releasedSinceAck_ = true;
  }

  std::uint8_t pcDrive() override {
    switch (state_) {
      case State::Idle:
        if (device_ != kReleased) {
          // A reply bit: pull the other line.
          pc_ = pullsOneBitLine(device_) ? kPullZeroBitLine : kPullOneBitLine;
          state_ = State::Acknowledging;
        } else if (nextBit()) {
          pc_ = bit_ ? kPullOneBitLine : kPullZeroBitLine;
          state_ = State::Sending;
        }
        break;
      case State::Sending:
        if (device_ != kReleased) {
          pc_ = kReleased;
          releasedSinceAck_ = false;
          state_ = State::AwaitingRelease;
        }
        break;
      case State::AwaitingRelease:
        // The device may release its acknowledgment and pull a line for its
        // first reply bit before this end looks again.
        if (releasedSinceAck_) {
          state_ = State::Idle;
          return pcDrive();
        }
        break;
      case State::Acknowledging:
        if (device_ == kReleased) {
          pc_ = kReleased;
          state_ = State::Idle;
        }
        break;
    }
    return pc_;
  }

  PollPause& pause() override { return noPause_; }

 private:
  enum class State { Idle, Sending, AwaitingRelease, Acknowledging };

  // The next bit to send, false while the sender pauses or has nothing left.
  bool nextBit() {
    if (bitsLeft_ == 0) {
      if (pause_ > 0) {
        --pause_;
        return false;
      }
      while (at_ < size_ && data_[at_] == kEscape && at_ + 1 < size_ && data_[at_ + 1] != kEscape) {
        pause_ = data_[at_ + 1];
        at_ += 2;
        if (pause_ > 0) return false;
      }
      if (at_ >= size_) return false;
      byte_ = data_[at_];
      at_ += byte_ == kEscape && at_ + 1 < size_ ? 2 : 1;
      bitsLeft_ = 8;
    }
    bit_ = byte_ & 1;
    byte_ = static_cast<std::uint8_t>(byte_ >> 1);
    --bitsLeft_;
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::uint8_t byte_ = 0;
  int bitsLeft_ = 0;
  bool bit_ = false;
  unsigned pause_ = 0;
  State state_ = State::Idle;
  std::uint8_t device_ = kReleased;
  bool releasedSinceAck_ = false;
  std::uint8_t pc_ = kReleased;
  NoPause noPause_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  DeviceOptions options;
  std::uint8_t flags = data[0];
  options.graceSeconds = flags & fuzz::kNoGrace ? 0 : 0.2;
  options.timeoutSeconds = flags & fuzz::kShortTimeout ? 1 : 60;
  options.firstWaitSeconds = options.timeoutSeconds;
  int kind = (flags >> fuzz::kFaultKindShift) & fuzz::kFaultKindMask;
  if (kind < static_cast<int>(Fault::Kind::Count)) {
    Fault fault;
    fault.kind = static_cast<Fault::Kind>(kind);
    fault.at.unit =
        flags & fuzz::kFaultAtPacket ? FaultPoint::Unit::Packet : FaultPoint::Unit::Byte;
    fault.at.count = data[1];
    fault.seconds = data[2] / 10.0;
    fault.stuckDrive = data[2] & 0x03;
    fault.replyLength = data[2] % 65;
    fault.seed = data[2];
    options.faults.push_back(fault);
  }
  static std::FILE* save = std::fopen("/dev/null", "wb");
  SenderModel sender(data + 3, size - 3);
  SteppingClock clock;
  TransferReport report = runDevice(sender, options, flags & fuzz::kSave ? save : nullptr, clock);
  // ORVO_FUZZ_SHOW=1 shows each run's report, to see what an input does.
  static std::FILE* out = std::getenv("ORVO_FUZZ_SHOW") ? stderr : std::fopen("/dev/null", "w");
  printReport(report, "", out);
  return 0;
}
