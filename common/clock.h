// A monotonic clock, for time-outs and measured pauses.
#pragma once

// Seconds since an arbitrary start; never goes back.
double monotonicSeconds();

// Sleeps for the given milliseconds, whatever signals arrive meanwhile.
void sleepMilliseconds(unsigned milliseconds);

// Where a wait or a measurement takes its time from.  The programs use the
// monotonic clock; a test gives one it moves itself, so that a time-out
// comes after a known number of reads however loaded the machine is.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since an arbitrary start; never goes back.
  virtual double now() = 0;
};

// monotonicSeconds() as a Clock.
Clock& monotonicClock();
