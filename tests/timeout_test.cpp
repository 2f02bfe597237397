// How long the driver waits on the device: the first answer's limit against
// the later one, no limit at all, and when a wait gives up.
#include <gtest/gtest.h>

#include <optional>

#include "common/clock.h"
#include "link/driver.h"
#include "tests/fake_device.h"
#include "wire/lines.h"

namespace {

// The fake device, falling silent once the PC has written silentAfter values
// to the data register (the assertion of a bit): it leaves its end of the
// lines as they stand for pauseSeconds, through thousands of polls; with no
// pauseSeconds, for ever.
class PausingDevice : public PortBackend {
 public:
  PausingDevice(std::size_t silentAfter, std::optional<double> pauseSeconds)
      : silentAfter_(silentAfter), pauseSeconds_(pauseSeconds) {}

  void writeData(std::uint8_t value) override { device.writeData(value); }
  std::uint8_t readStatus() override {
    if (!pauseOver_ && device.writes.size() == silentAfter_) {
      if (pauseStarted == 0) pauseStarted = monotonicSeconds();
      if (!pauseSeconds_ || monotonicSeconds() - pauseStarted < *pauseSeconds_)
        return lines::pcStatus(0, device.writes.back(), lines::kReleased);
      pauseOver_ = true;
    }
    return device.readStatus();
  }
  std::string noAnswerHint() const override { return "the pausing device"; }
  std::string describe() const override { return "the pausing device"; }

  FakeDevice device;
  double pauseStarted = 0;

 private:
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
  PausingDevice port(1, 0.2);
  Link link(port, {0, 0});
  EXPECT_TRUE(sendTwoBytes(port));
}

TEST(LinkWaits, OnceTheDeviceHasAnsweredItMayPauseBeyondTheFirstLimit) {
  PausingDevice port(kWritesPerByte + 1, 0.4);
  Link link(port, {0.1, 3});
  EXPECT_TRUE(sendTwoBytes(port));
}

// A wait gives up once the limit in force has passed, and not much later:
// not at the other limit, nor at a multiple of its own.
TEST(LinkWaits, GiveUpCloseToTheLimitInForce) {
  struct Case {
    const char* what;
    std::size_t silentAfter;
    LinkTimeouts timeouts;
    double limit;
    const char* says;
  };
  const Case cases[] = {
      {"no first answer", 1, {0.4, 4}, 0.4, "within 0.4 s"},
      {"silent after the first byte", kWritesPerByte + 1, {0.1, 0.4}, 0.4, "within 0.4 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PausingDevice port(c.silentAfter, std::nullopt);
    Link link(port, c.timeouts);
    double gaveUp = 0;
    try {
      sendOrvo(0x5A);
      sendOrvo(0xA5);
    } catch (const LinkTimeout& failure) {
      gaveUp = monotonicSeconds();
      EXPECT_NE(std::string(failure.what()).find(c.says), std::string::npos) << failure.what();
    }
    ASSERT_NE(gaveUp, 0) << "the wait never gave up";
    EXPECT_GE(gaveUp - port.pauseStarted, c.limit);
    EXPECT_LT(gaveUp - port.pauseStarted, 1.6 * c.limit);
  }
}

}  // namespace
