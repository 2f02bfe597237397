// How long the driver waits on the device: the first answer's limit against
// the later one, no limit at all, and when a wait gives up.  The link runs on
// a stepping clock, so that its real limits are reached in a moment.
#include <gtest/gtest.h>

#include <optional>

#include "link/driver.h"
#include "tests/fake_device.h"
#include "tests/stepping_clock.h"
#include "wire/lines.h"

namespace {

// Each read of the link's clock moves it this far.
constexpr double kStep = 0.25;

// The fake device, falling silent once the PC has written silentAfter values
// to the data register (the assertion of a bit): it leaves its end of the
// lines as they stand for pauseSeconds on the clock, through thousands of
// polls; with no pauseSeconds, for ever.
class PausingDevice : public PortBackend {
 public:
  PausingDevice(SteppingClock& clock, std::size_t silentAfter, std::optional<double> pauseSeconds)
      : clock_(clock), silentAfter_(silentAfter), pauseSeconds_(pauseSeconds) {}

  void writeData(std::uint8_t value) override { device.writeData(value); }
  std::uint8_t readStatus() override {
    if (!pauseOver_ && device.writes.size() == silentAfter_) {
      if (!pauseStarted) pauseStarted = clock_.seconds();
      if (!pauseSeconds_ || clock_.seconds() - *pauseStarted < *pauseSeconds_)
        return lines::pcStatus(0, device.writes.back(), lines::kReleased);
      pauseOver_ = true;
    }
    return device.readStatus();
  }
  Said noAnswerHint() const override { return {"the pausing device"}; }
  std::string describe() const override { return "the pausing device"; }
  PollPause& pause() override { return noPause_; }

  FakeDevice device;
  std::optional<double> pauseStarted;

 private:
  SteppingClock& clock_;
  NoPause noPause_;
  std::size_t silentAfter_;
  std::optional<double> pauseSeconds_;
  bool pauseOver_ = false;
};

// Writes per byte sent: an assertion and a release for each of its bits.
constexpr std::size_t kWritesPerByte = 16;

// Sends two bytes; false, with the failure recorded, when a wait gave up.
bool sendTwoBytes(PausingDevice& port) {
  try {
    sendOrvo(0x5A);
    sendOrvo(0xA5);
  } catch (const LinkTimeout& failure) {
    ADD_FAILURE() << failure.what();
    return false;
  }
  EXPECT_EQ(port.device.received, (std::vector<std::uint8_t>{0x5A, 0xA5}));
  EXPECT_TRUE(port.device.faults.empty()) << port.device.faults.front();
  return true;
}

TEST(LinkWaits, NoLimitWaitsThroughAPauseOfAnyLength) {
  SteppingClock clock(kStep);
  PausingDevice port(clock, 1, 3600);
  BitLink link(port, {0, 0}, {}, clock);
  EXPECT_TRUE(sendTwoBytes(port));
}

TEST(LinkWaits, OnceTheDeviceHasAnsweredItMayPauseBeyondTheFirstLimit) {
  SteppingClock clock(kStep);
  PausingDevice port(clock, kWritesPerByte + 1, 20);
  BitLink link(port, LinkTimeouts{}, {}, clock);
  EXPECT_TRUE(sendTwoBytes(port));
}

// A wait gives up once the limit in force has passed on the link's clock,
// within a read of it: not at the other limit, nor at a multiple of its own.
TEST(LinkWaits, GiveUpAtTheLimitInForce) {
  struct Case {
    const char* what;
    std::size_t silentAfter;
    double limit;
    const char* says;
  };
  const Case cases[] = {
      {"no first answer", 1, LinkTimeouts{}.firstAnswer, "within 5 s: the pausing device"},
      {"silent after the first byte", kWritesPerByte + 1, LinkTimeouts{}.later,
       "within 30 s: the pausing device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SteppingClock clock(kStep);
    PausingDevice port(clock, c.silentAfter, std::nullopt);
    BitLink link(port, LinkTimeouts{}, {}, clock);
    std::optional<double> gaveUp;
    try {
      sendOrvo(0x5A);
      sendOrvo(0xA5);
    } catch (const LinkTimeout& failure) {
      gaveUp = clock.seconds();
      EXPECT_NE(std::string(failure.what()).find(c.says), std::string::npos) << failure.what();
    }
    ASSERT_TRUE(gaveUp) << "the wait never gave up";
    ASSERT_TRUE(port.pauseStarted);
    EXPECT_GE(*gaveUp - *port.pauseStarted, c.limit);
    EXPECT_LE(*gaveUp - *port.pauseStarted, c.limit + 2 * kStep);
  }
}

}  // namespace
