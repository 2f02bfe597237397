#include "common/clock.h"

#include <cerrno>
#include <ctime>

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void sleepMilliseconds(unsigned milliseconds) {
  timespec delay{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

namespace {

class MonotonicClock : public Clock {
 public:
  double now() override { return monotonicSeconds(); }
};

}  // namespace

Clock& monotonicClock() {
  static MonotonicClock clock;
  return clock;
}
