// A monotonic clock, for time-outs and measured pauses.
#pragma once

// Seconds since an arbitrary start; never goes back.
double monotonicSeconds();

// Sleeps for the given milliseconds, whatever signals arrive meanwhile.
void sleepMilliseconds(unsigned milliseconds);
