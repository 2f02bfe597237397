/*
 * Keeps time as seconds on CLOCK_MONOTONIC, so a monotonicSeconds() reading plus a delay is a
 * deadline for sleepUntilSeconds().
 */
#include "common/clock.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cmath>
#include <ctime>

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sleepMilliseconds(unsigned milliseconds) {
  timespec delay{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep leaves the remainder in delay, so the retry sleeps only that.
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

void sleepUntilSeconds(double when) {
  double whole = std::floor(when);
  timespec deadline{static_cast<time_t>(whole), static_cast<long>((when - whole) * 1e9)};
  if (deadline.tv_nsec >= 1000000000L) deadline.tv_nsec = 999999999L;
  // clock_nanosleep returns its error instead of setting errno.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

// The slack is 1 ns because 0 would restore the default.
void cutTimerSlack() { prctl(PR_SET_TIMERSLACK, 1UL); }

Clock& monotonicClock() {
  static MonotonicClock<> clock;
  return clock;
}
