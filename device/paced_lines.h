// A device with a pace of its own: it looks at the lines once per period,
// as a handheld's polling loop does, and sees only their level at that
// moment.  A release of the PC's that begins and ends between two looks is
// never seen, as on a real cable; the wire's lossless reads would show it.
//
// Between two looks it sleeps, to an absolute deadline, when the next one
// is far enough off (DeviceClock::shortestSleep), and spins to a nearer
// one.  While the lines have not changed for a long while (no sender yet,
// or one that pauses), it sleeps on the lines instead until the PC drives
// them, where the lines can tell: an idle device costs next to nothing
// whatever its pace.
#pragma once

#include <cstdint>
#include <vector>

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

  // From here on, how late each look on the period's time is, in seconds,
  // goes to `lateness`; a look after a sleep on the lines is not counted.
  void recordLateness(std::vector<float>& lateness) { lateness_ = &lateness; }

 private:
  class LookPause : public PollPause {
   public:
    std::uint32_t tightPolls() const override { return 1; }
    void pause(std::uint32_t, double, double) override {}
  };

  // Both return true when the look they wait for comes after a time the
  // device did not look, and so takes the next level it missed.
  bool awaitLook();
  bool sleepWhileQuiet();

  LevelLines& lines_;
  double period_;
  DeviceClock& clock_;
  double nextLook_ = 0;
  double lastLook_ = 0;
  // When the lines last changed, by either side, as of a look.
  double changedAt_ = 0;
  std::uint8_t lastLevel_ = lines::kReleased;
  bool droveSinceLook_ = false;
  // How much sooner than its look a sleep is set to end, learnt from how
  // late the sleeps before it ended; the rest is spun.
  double wakeEarly_ = 0;
  std::vector<float>* lateness_ = nullptr;
  LookPause lookPause_;
};
