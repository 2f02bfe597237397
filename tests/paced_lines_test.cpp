#include "device/paced_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace {

using lines::kPullOneBitLine;
using lines::kReleased;

// The device's time, moved by the test: each read moves it a tenth of a
// microsecond, and a sleep ends `oversleep` after its deadline, as a real
// one ends once the system has woken the device.
class TestClock : public DeviceClock {
 public:
  explicit TestClock(double oversleep = 0) : oversleep_(oversleep) {}
  double now() override { return seconds += 1e-7; }
  void sleep(double seconds) override { sleepUntil(this->seconds + seconds); }
  void sleepUntil(double when) override {
    sleeps.push_back({seconds, when});
    seconds = std::max(seconds, when) + oversleep_;
  }
  struct Sleep {
    double from;
    double until;
  };
  std::vector<Sleep> sleeps;
  double seconds = 1;

 private:
  double oversleep_;
};

// A PC that drives the lines at set times, with a memory of its drives as
// the wire has.  A sleep on the lines ends `wakeUp` after the PC's next
// drive, or after the longest the device asked for.
class TimedPc : public LevelLines {
 public:
  struct Drive {
    double at;
    std::uint8_t value;
  };
  TimedPc(TestClock& clock, std::vector<Drive> drives, bool canTell = true, double wakeUp = 20e-6)
      : clock_(clock), drives_(drives.begin(), drives.end()), canTell_(canTell), wakeUp_(wakeUp) {}

  void drive(std::uint8_t value) override { deviceDrives.push_back({clock_.seconds, value}); }
  std::uint8_t pcDrive() override {
    publishDue();
    if (unread_.empty()) return latest_;
    std::uint8_t value = unread_.front();
    unread_.pop_front();
    return value;
  }
  std::uint8_t pcLevel() override {
    publishDue();
    unread_.clear();
    return latest_;
  }
  bool awaitPcDrive(double most) override {
    if (!canTell_) return false;
    publishDue();
    ++sleepsOnLines;
    if (!unread_.empty()) return true;
    double until = clock_.seconds + most;
    if (!drives_.empty() && drives_.front().at < until) until = drives_.front().at + wakeUp_;
    clock_.seconds = until;
    return true;
  }

  void driveAt(double at, std::uint8_t value) { drives_.push_back({at, value}); }

  std::vector<Drive> deviceDrives;
  int sleepsOnLines = 0;

 private:
  void publishDue() {
    while (!drives_.empty() && drives_.front().at <= clock_.seconds) {
      latest_ = drives_.front().value;
      unread_.push_back(latest_);
      drives_.pop_front();
    }
  }

  TestClock& clock_;
  std::deque<Drive> drives_;
  bool canTell_;
  double wakeUp_;
  std::deque<std::uint8_t> unread_;
  std::uint8_t latest_ = kReleased;
};

// Looks a period apart: a look far enough off is slept to, to a deadline
// no later than the look, and a sleep that ends late teaches the next ones
// to end sooner, so that the looks come on time and the rest is spun; a
// look nearer than the shortest sleep is spun to.
TEST(PacedLines, SleepsToEachLookThatIsFarEnoughOffAndLooksOnTime) {
  struct Case {
    double period;
    double oversleep;
    bool sleeps;
  };
  for (const Case& c : {Case{100e-6, 0, true}, Case{100e-6, 30e-6, true},
                        Case{1000e-6, 30e-6, true}, Case{20e-6, 30e-6, false}}) {
    SCOPED_TRACE(testing::Message() << "period " << c.period << ", oversleep " << c.oversleep);
    TestClock clock(c.oversleep);
    // The PC changes its drive every look, so the lines never fall quiet.
    std::vector<TimedPc::Drive> drives;
    for (int k = 1; k <= 200; ++k)
      drives.push_back({1 + k * c.period, k % 2 ? kPullOneBitLine : kReleased});
    TimedPc pc(clock, drives);
    PacedLines paced(pc, c.period, clock);
    std::vector<float> lateness;
    paced.recordLateness(lateness);
    double first = 0;
    for (int look = 0; look < 200; ++look) {
      paced.pcDrive();
      if (look == 0) first = clock.seconds;
      EXPECT_GE(clock.seconds, first + look * c.period - 1e-9) << "look " << look << " too soon";
    }
    EXPECT_EQ(pc.sleepsOnLines, 0);
    EXPECT_EQ(!clock.sleeps.empty(), c.sleeps);
    for (const TestClock::Sleep& sleep : clock.sleeps)
      EXPECT_LE(sleep.until - first, 199 * c.period + 1e-9);
    ASSERT_EQ(lateness.size(), 200u);
    // Once the wake-up is learnt, the looks are late by the spin's last
    // reads at most.
    EXPECT_LT(*std::max_element(lateness.begin() + 20, lateness.end()), 2e-6);
    EXPECT_LT(*std::max_element(lateness.begin(), lateness.end()), c.period);
  }
}

// No sender yet: once the lines have been quiet for a while, the device
// sleeps on them instead of looking, whatever its period, at most
// kLongestPause at a time.  The PC's first drive is seen at the look that
// its wake-up makes, even one that ended before the device woke; the looks
// after it see the level again.
TEST(PacedLines, SleepsOnQuietLinesAndSeesTheDrivesThatEndTheQuiet) {
  for (double period : {20e-6, 100e-6, 50e-3}) {
    SCOPED_TRACE(testing::Message() << "period " << period);
    TestClock clock;
    TimedPc pc(clock, {{11, kPullOneBitLine}, {11 + 1e-6, kReleased}});
    PacedLines paced(pc, period, clock);
    int looks = 0;
    while (paced.pcDrive() == kReleased) ++looks;
    EXPECT_GT(clock.seconds, 11 + 1e-6) << "the pull had ended";
    EXPECT_LT(clock.seconds, 11 + 1e-3);
    // Ten seconds, of which the first few milliseconds, or periods, make
    // the lines quiet.
    double quiet = std::max(0.005, 4 * period);
    EXPECT_LT(looks, 2 + quiet / period + 10 / kLongestPause);
    EXPECT_GE(pc.sleepsOnLines, (10 - quiet) / kLongestPause - 1);
    EXPECT_EQ(paced.pcDrive(), kReleased);
  }
}

// A PC that answers within the quiet time is never slept on; neither is a
// device that has just driven the lines itself and waits for the answer.
TEST(PacedLines, NoSleepOnTheLinesWhileThePcAnswers) {
  TestClock clock;
  TimedPc pc(clock, {{1.003, kPullOneBitLine}});
  PacedLines paced(pc, 100e-6, clock);
  for (int k = 1; k <= 100; ++k) {
    std::uint8_t expected = k % 2 ? kPullOneBitLine : kReleased;
    while (paced.pcDrive() != expected) {
    }
    // The device answers 4 ms after the PC, and the PC 3 ms after that:
    // each side keeps the lines from falling quiet.
    clock.seconds += 4e-3;
    paced.drive(expected);
    pc.driveAt(clock.seconds + 3e-3, k % 2 ? kReleased : kPullOneBitLine);
  }
  EXPECT_EQ(pc.sleepsOnLines, 0);
}

// Lines that cannot tell when the PC drives them are looked at every
// period, quiet or not.
TEST(PacedLines, LinesThatCannotTellAreLookedAtEveryPeriod) {
  TestClock clock;
  TimedPc pc(clock, {{1.1, kPullOneBitLine}}, false);
  PacedLines paced(pc, 1e-3, clock);
  int looks = 0;
  while (paced.pcDrive() == kReleased) ++looks;
  EXPECT_NEAR(looks, 100, 2);
}

}  // namespace
