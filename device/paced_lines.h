// A device with a pace of its own: it looks at the lines once per period,
// as a handheld's polling loop does, and sees only their level at that
// moment.  A release of the PC's that begins and ends between two looks is
// never seen, as on a real cable; the wire's lossless reads would show it.
#pragma once

#include <cstdint>

#include "device/emulator.h"

class PacedLines : public DeviceLines {
 public:
  // Looks at `lines` every periodSeconds on `clock`.
  PacedLines(LevelLines& lines, double periodSeconds, DeviceClock& clock)
      : lines_(lines), period_(periodSeconds), clock_(clock) {}

  // Waits for the next look, and takes the level of the PC's drive then.
  std::uint8_t pcDrive() override;
  // A drive changes at a look, and holds at least until the next one.
  void drive(std::uint8_t value) override;
  void setOtherStatusBits(std::uint8_t bits) override { lines_.setOtherStatusBits(bits); }
  bool gone() override { return lines_.gone(); }
  // Every poll waits for a look already, and reads the clock after it, so
  // that a wait on a slow pace still ends at its limit.
  PollPause& pause() override { return lookPause_; }

 private:
  class LookPause : public PollPause {
   public:
    std::uint32_t tightPolls() const override { return 1; }
    void pause(std::uint32_t, double, double) override {}
  };

  void awaitLook();

  LevelLines& lines_;
  double period_;
  DeviceClock& clock_;
  double nextLook_ = 0;
  bool late_ = false;
  bool droveSinceLook_ = false;
  LookPause lookPause_;
};
