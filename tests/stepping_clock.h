// Time that a test moves itself: a wait on it reaches its limit after a
// known number of polls, in no real time and whatever the load.
#pragma once

#include <cstdint>

#include "common/clock.h"
#include "common/poll.h"

// A clock that moves a fixed step each time it is read, and only then.
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(double stepSeconds) : step_(stepSeconds) {}
  double now() override {
    ++reads_;
    return seconds_ += step_;
  }
  // Where the clock stands, without moving it.
  double seconds() const { return seconds_; }
  std::uint64_t reads() const { return reads_; }

 private:
  double step_;
  double seconds_ = 0;
  std::uint64_t reads_ = 0;
};

// On a stepping clock nothing comes of waiting between two polls: a pause
// that lets no real time pass.
class NoPause : public PollPause {
 public:
  void pause(std::uint32_t, double, double) override {}
};
