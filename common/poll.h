// Waiting on the other end of a link by polling: the one loop that every
// wait of the kit goes through.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

#include "common/clock.h"

// The first this many polls are tight and never read the clock, so that a
// wait that ends quickly costs nothing but the polls themselves.
constexpr std::uint32_t kPollsPerClockRead = 4096;
// A wait that has lasted this long is waiting on a slow end (a device
// storing a block, a missing cable): it sleeps between its polls from then on.
constexpr double kEagerSeconds = 0.005;
// The sleep between two polls of a slow wait: short beside the waits it
// spaces, long beside a poll.
constexpr double kSlowPollSeconds = 0.0002;
// As the wait goes on the sleeps grow, to this share of the time waited so
// far, up to kBackedOffPollSeconds: an end that has been silent for a while
// is answered a hundredth of that while later at most, and within a few
// milliseconds in any case, while a wait that lasts seconds wakes a few
// hundred times a second instead of thousands.
constexpr double kBackOffShare = 0.01;
constexpr double kBackedOffPollSeconds = 0.008;
// No pause lasts longer than this, so that a wait looks at its clock and its
// end now and then whatever it was told.
constexpr double kLongestPause = 0.05;

// How a wait spends its time between two polls once its tight polls have
// found nothing new.
class PollPause {
 public:
  virtual ~PollPause() = default;
  // How many polls a wait makes before its first pause, without reading the
  // clock.
  virtual std::uint32_t tightPolls() const { return kPollsPerClockRead; }
  // One pause, after `pauses` earlier ones in the same wait and `waited`
  // seconds since its tight polls ended.  It lasts at most `most` seconds,
  // and may end sooner for no reason: the wait polls again after it.
  virtual void pause(std::uint32_t pauses, double waited, double most) = 0;
};

// How long a wait on an end that cannot say when it changes sleeps before
// its next poll, `waited` seconds after its tight polls ended: 0 while the
// wait is young (it only gives the processor away, so that the bits go as
// fast as the other end answers); from kEagerSeconds on kSlowPollSeconds,
// growing with the wait to kBackedOffPollSeconds.
inline double blindSleepSeconds(double waited) {
  if (waited < kEagerSeconds) return 0;
  return std::clamp(waited * kBackOffShare, kSlowPollSeconds, kBackedOffPollSeconds);
}

// The pause for an end that cannot say when it changes, such as the lines
// of a port.
class BlindPause : public PollPause {
 public:
  void pause(std::uint32_t, double waited, double most) override {
    double sleep = std::min(blindSleepSeconds(waited), most);
    if (sleep <= 0) {
      sched_yield();
      return;
    }
    timespec step{0, static_cast<long>(sleep * 1e9)};
    nanosleep(&step, nullptr);
  }
};

inline PollPause& blindPause() {
  static BlindPause pause;
  return pause;
}

// The rest of pollUntil, from the second pause on: the limit is counted
// from here.
template <typename Poll, typename Pause>
bool pollAfterFirstPause(Poll& poll, double limitSeconds, Pause& pause, Clock& clock) {
  double started = clock.now();
  double waited = 0;
  for (std::uint32_t pauses = 1;; ++pauses) {
    if (pauses > 1) waited = clock.now() - started;
    double most = kLongestPause;
    if (limitSeconds > 0) {
      if (waited >= limitSeconds) return false;
      most = std::min(most, limitSeconds - waited);
    }
    pause.pause(pauses, waited, most);
    if (poll()) return true;
  }
}

// Calls poll() until it returns true, and then returns true; returns false
// once limitSeconds have passed on the clock (a limit of 0 or less waits for
// ever).  The first tightPolls polls are tight; then each poll follows a
// pause, which never lasts past the limit.  The clock is read only where
// the limit can fall due: not before the first pause, which ends by
// kLongestPause or the limit, so that a wait that ends within it (a spin, a
// processor handed over) reads it never; before each later pause once.  The
// limit is counted from the second pause, which lengthens a wait by its
// first pause at most.  A pause of a final class is called directly, so
// that a wait on an end of a known kind is one function, its polls and its
// first pause inline, and the rest apart.
template <typename Poll, typename Pause>
bool pollUntil(Poll poll, double limitSeconds, Pause& pause, std::uint32_t tightPolls,
               Clock& clock) {
  for (std::uint32_t k = 0; k < tightPolls; ++k)
    if (poll()) return true;
  pause.pause(0, 0, limitSeconds > 0 ? std::min(kLongestPause, limitSeconds) : kLongestPause);
  if (poll()) return true;
  return pollAfterFirstPause(poll, limitSeconds, pause, clock);
}

// The same with the pause's own tight polls, on the real clock unless told.
template <typename Poll, typename Pause = PollPause>
bool pollUntil(Poll poll, double limitSeconds, Pause& pause = blindPause(),
               Clock& clock = monotonicClock()) {
  return pollUntil(poll, limitSeconds, pause, pause.tightPolls(), clock);
}
