// Waiting on the other end of a link by polling: the one loop that every
// wait of the kit goes through.
#pragma once

#include <cstdint>
#include <sched.h>

#include "common/clock.h"

// The first this many polls are tight and never read the clock, so that a
// wait that ends quickly costs nothing but the polls themselves.
constexpr std::uint32_t kPollsPerClockRead = 4096;

// Calls poll() until it returns true, and then returns true; returns false
// once limitSeconds have passed (a limit of 0 or less waits for ever).  The
// first polls are tight; once the other end is slow, every further poll
// gives the processor away first, so that the two ends still get on when
// they share one core.  On a busy machine a yield may last a whole time
// slice, so from then on the clock is read at every poll: the wait still
// ends close to its limit.
template <typename Poll>
bool pollUntil(Poll poll, double limitSeconds) {
  std::uint32_t polls = 0;
  double started = 0;
  while (!poll()) {
    if (polls < kPollsPerClockRead) {
      ++polls;
      continue;
    }
    sched_yield();
    if (limitSeconds <= 0) continue;
    double now = monotonicSeconds();
    if (started == 0) {
      started = now;
    } else if (now - started >= limitSeconds) {
      return false;
    }
  }
  return true;
}
