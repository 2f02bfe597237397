// Waiting on the other end of a link by polling: the one loop that every
// wait of the kit goes through.
#pragma once

#include <cstdint>
#include <ctime>
#include <sched.h>

#include "common/clock.h"

// The first this many polls are tight and never read the clock, so that a
// wait that ends quickly costs nothing but the polls themselves.
constexpr std::uint32_t kPollsPerClockRead = 4096;
// A wait that has lasted this long is waiting on a slow end (a device
// storing a block, a missing cable): it sleeps between its polls from then on.
constexpr double kEagerSeconds = 0.005;
// The sleep between two polls of a slow wait: short beside the waits it
// spaces, long beside a poll.
constexpr long kSlowPollNanoseconds = 200'000;

// Calls poll() until it returns true, and then returns true; returns false
// once limitSeconds have passed (a limit of 0 or less waits for ever).  The
// first polls are tight; once the other end is slow, every further poll
// gives the processor away first, so that the two ends still get on when
// they share one core, and after kEagerSeconds it sleeps a little first, so
// that a long wait does not keep a core busy.  On a busy machine a yield
// may last a whole time slice, so every poll after the tight ones reads the
// clock: the wait still ends close to its limit.
template <typename Poll>
bool pollUntil(Poll poll, double limitSeconds) {
  std::uint32_t polls = 0;
  double started = 0;
  bool slow = false;
  while (!poll()) {
    if (polls < kPollsPerClockRead) {
      ++polls;
      continue;
    }
    if (slow) {
      timespec pause{0, kSlowPollNanoseconds};
      nanosleep(&pause, nullptr);
    } else {
      sched_yield();
    }
    double now = monotonicSeconds();
    if (started == 0) {
      started = now;
      continue;
    }
    double waited = now - started;
    slow = waited >= kEagerSeconds;
    if (limitSeconds > 0 && waited >= limitSeconds) return false;
  }
  return true;
}
