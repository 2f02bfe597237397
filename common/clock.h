// A monotonic clock, for time-outs and measured pauses.
#pragma once

// Seconds since an arbitrary start; never goes back.
double monotonicSeconds();

// Sleeps for the given milliseconds, whatever signals arrive meanwhile.
void sleepMilliseconds(unsigned milliseconds);

// Sleeps until monotonicSeconds() reads `when` or later: an absolute
// deadline, which a signal or a late start of the sleep does not shift.
void sleepUntilSeconds(double when);

// Sleeps of the calling thread end as soon after their time as the system
// can wake it, instead of up to the timer slack later (50 us by default),
// which the system spends gathering wake-ups.
void cutTimerSlack();

// Where a wait or a measurement takes its time from.  The programs use the
// monotonic clock; a test gives one it moves itself, so that a time-out
// comes after a known number of reads however loaded the machine is.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since an arbitrary start; never goes back.
  virtual double now() = 0;
};

// monotonicSeconds() as a clock of any interface that adds to Clock: the
// programs' waits read it as a Clock (monotonicClock()), and the device's
// real clock (realClock(), device/emulator.h) is one that also sleeps.
template <typename Interface = Clock>
class MonotonicClock : public Interface {
 public:
  double now() final { return monotonicSeconds(); }
};

Clock& monotonicClock();
