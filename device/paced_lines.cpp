#include "device/paced_lines.h"

#include <algorithm>

namespace {

// Lines that have not changed for this long, and for this many periods,
// are quiet: nothing is on its way, and a device that looks at them only
// when the PC drives them misses nothing a faster look would have seen.
constexpr double kQuietSeconds = 0.005;
constexpr double kQuietPeriods = 4;

}  // namespace

bool PacedLines::awaitLook() {
  double now = clock_.now();
  if (nextLook_ == 0) nextLook_ = changedAt_ = now;
  if (nextLook_ - now > clock_.shortestSleep()) {
    double wake = nextLook_ - std::min(wakeEarly_, (nextLook_ - now) / 2);
    clock_.sleepUntil(wake);
    now = clock_.now();
    // The latest wake-up of late sets the estimate, and it comes down only
    // slowly, over some hundreds of sleeps: a look that comes late costs
    // more than a few microseconds more of spinning.  A sleep never ends
    // sooner than halfway to its look, so the device never spins for good.
    double over = now - wake;
    wakeEarly_ += (over > wakeEarly_ ? 1.0 : 1.0 / 256) * (over - wakeEarly_);
  }
  while (now < nextLook_) now = clock_.now();
  double late = now - nextLook_;
  if (lateness_ != nullptr) lateness_->push_back(static_cast<float>(late));
  // A look more than a period late means the system did not run the device
  // for a while; a real device would have kept looking all along.
  bool missed = late > period_;
  nextLook_ = missed ? now + period_ : nextLook_ + period_;
  lastLook_ = now;
  droveSinceLook_ = false;
  return missed;
}

bool PacedLines::sleepWhileQuiet() {
  if (nextLook_ == 0 || lastLook_ - changedAt_ < std::max(kQuietSeconds, kQuietPeriods * period_))
    return false;
  if (!lines_.awaitPcDrive(kLongestPause)) return false;
  // The sleep ends at the PC's drive, or after the longest pause: either
  // way this is a look, and the next one a period after it.
  lastLook_ = clock_.now();
  nextLook_ = lastLook_ + period_;
  droveSinceLook_ = false;
  return true;
}

std::uint8_t PacedLines::pcDrive() {
  bool missed = sleepWhileQuiet() || awaitLook();
  // After a time the device did not look, it takes the next level it missed
  // from the wire's memory, as a device that kept looking would have seen
  // it.
  std::uint8_t level = missed ? lines_.pcDrive() : lines_.pcLevel();
  if (level != lastLevel_) changedAt_ = lastLook_;
  lastLevel_ = level;
  return level;
}

void PacedLines::drive(std::uint8_t value) {
  if (droveSinceLook_)
    awaitLook();
  else
    lastLook_ = clock_.now();  // the device drives where it is, even long after its look
  lines_.drive(value);
  changedAt_ = lastLook_;
  droveSinceLook_ = true;
}
