#include "device/paced_lines.h"

void PacedLines::awaitLook() {
  double now = clock_.now();
  if (nextLook_ == 0) nextLook_ = now;
  const double sleepable = clock_.shortestSleep();
  if (nextLook_ - now > sleepable) {
    clock_.sleep(nextLook_ - now - sleepable / 2);
    now = clock_.now();
  }
  while (now < nextLook_) now = clock_.now();
  // A look more than a period late means the system did not run the device
  // for a while; a real device would have kept looking all along.
  late_ = now - nextLook_ > period_;
  nextLook_ = late_ ? now + period_ : nextLook_ + period_;
  droveSinceLook_ = false;
}

std::uint8_t PacedLines::pcDrive() {
  awaitLook();
  // After a time the device did not run, it takes the next level it missed
  // from the wire's memory, as a device that kept looking would have seen
  // it.
  return late_ ? lines_.pcDrive() : lines_.pcLevel();
}

void PacedLines::drive(std::uint8_t value) {
  if (droveSinceLook_) awaitLook();
  lines_.drive(value);
  droveSinceLook_ = true;
}
