#include "link/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <stdexcept>

#include "ports/backends.h"
#include "tests/fake_device.h"
#include "tests/simulated_pc.h"
#include "tests/stepping_clock.h"

namespace {

// A correct handshake with the fake device never waits; a broken one fails
// within this bound rather than hanging the suite.
constexpr LinkTimeouts kFailFast{0.5, 0.5};
// The same bound on a stepping clock, for the tests that expect a wait to
// run out: it does after a few polls.
constexpr double kStep = 0.25;

class DriverTest : public ::testing::Test {
 protected:
  FakeDevice device;
  BitLink link{device, kFailFast};
};

TEST_F(DriverTest, SendsC9AsHandshakedBitsLeastSignificantFirst) {
  EXPECT_EQ(sendOrvo(0xC9), 0xC9);
  const std::vector<std::uint8_t> expected = {2, 3, 1, 3, 1, 3, 2, 3, 1, 3, 1, 3, 2, 3, 2, 3};
  EXPECT_EQ(device.writes, expected);
  EXPECT_EQ(device.received, std::vector<std::uint8_t>{0xC9});
  EXPECT_TRUE(device.faults.empty()) << device.faults.front();
}

TEST_F(DriverTest, EveryByteArrivesAndIsReturnedUnchanged) {
  std::vector<std::uint8_t> sent;
  for (int value = 0; value < 256; ++value) {
    sent.push_back(static_cast<std::uint8_t>(value));
    ASSERT_EQ(sendOrvo(static_cast<std::uint8_t>(value)), value);
  }
  EXPECT_EQ(device.received, sent);
  EXPECT_TRUE(device.faults.empty()) << device.faults.front();
}

TEST_F(DriverTest, ReceivesBytesThroughTheHandshake) {
  for (std::uint8_t value : {0xFF, 0x00, 0xA5, 0x01, 0x80}) device.toSend.push_back(value);
  for (std::uint8_t value : {0xFF, 0x00, 0xA5, 0x01, 0x80}) EXPECT_EQ(getOrvo(), value);
  EXPECT_TRUE(device.toSend.empty());
  EXPECT_TRUE(device.faults.empty()) << device.faults.front();
  EXPECT_EQ(device.writes.back(), 3) << "the lines are left released";
}

TEST_F(DriverTest, SendingAndReceivingAlternate) {
  sendOrvo(0x68);
  device.toSend.push_back(0x3C);
  EXPECT_EQ(getOrvo(), 0x3C);
  sendOrvo(0x92);
  EXPECT_EQ(device.received, (std::vector<std::uint8_t>{0x68, 0x92}));
  EXPECT_TRUE(device.faults.empty()) << device.faults.front();
}

TEST(LinkLifetime, EndingTheLinkReleasesTheLines) {
  ScriptedPort port({0x30});
  {
    BitLink link(port, kFailFast);
    port.writeData(2);
  }
  EXPECT_EQ(port.writes.back(), 3);
}

// The second status read of a bit alone decides it; the first only ends the
// wait while both lines read released.
TEST(GetOrvoDecoding, SecondReadDecidesTheBit) {
  struct Case {
    std::uint8_t secondRead;
    bool one;
    std::uint8_t acknowledgment;
  };
  const Case cases[] = {
      {0x10, true, 1},  {0x20, false, 2}, {0x00, false, 2},
      {0x30, false, 2}, {0x1F, true, 1},  {0xE0, false, 2},  // the other status bits do not count
  };
  for (const Case& c : cases) {
    // Per bit: the first read ends the idle wait, the second decides, then
    // both lines read released, so that the wait for the device's release
    // and the pause after the bit end at once.
    std::vector<std::uint8_t> script;
    for (int bit = 0; bit < 8; ++bit) script.insert(script.end(), {0x00, c.secondRead, 0x30, 0x30});
    ScriptedPort port(script);
    std::uint8_t byte = 0;
    {
      BitLink link(port, kFailFast);
      byte = getOrvo();
    }
    EXPECT_EQ(byte, c.one ? 0xFF : 0x00) << "second read " << int(c.secondRead);
    std::vector<std::uint8_t> expectedWrites;
    for (int bit = 0; bit < 8; ++bit)
      expectedWrites.insert(expectedWrites.end(), {c.acknowledgment, 3});
    expectedWrites.push_back(3);  // the link's end
    EXPECT_EQ(port.writes, expectedWrites) << "second read " << int(c.secondRead);
  }
}

// A device may pull the line the PC has just released for its next bit
// before the PC reads it released: the pause after the bit must end anyway,
// and that bit is read as usual.
TEST(PauseAfterReceivedBit, EndsWhenTheDeviceAlreadyPullsTheSameLine) {
  // 0x55: bits 1, 0, 1, 0...  Every acknowledgment is on the line of the
  // device's next bit.
  std::vector<std::uint8_t> script;
  for (int bit = 0; bit < 8; ++bit) {
    bool one = bit % 2 == 0;
    std::uint8_t pulling = one ? 0x10 : 0x20;  // the status with the bit's line asserted
    script.insert(script.end(), {pulling, pulling, 0x30});
    // The pause: the next bit's line, the PC's acknowledgment line, stays
    // asserted; after the last bit both lines read released.
    std::uint8_t next = bit == 7 ? 0x30 : (one ? 0x20 : 0x10);
    script.insert(script.end(), kReleaseReads, next);
  }
  ScriptedPort port(script);
  BitLink link(port, kFailFast);
  EXPECT_EQ(getOrvo(), 0x55);
  const std::vector<std::uint8_t> acknowledgments = {1, 3, 2, 3, 1, 3, 2, 3,
                                                     1, 3, 2, 3, 1, 3, 2, 3};
  EXPECT_EQ(port.writes, acknowledgments);
}

// The driver over the simulated ppdev and direct-I/O ports, against a
// device that answers at once: every byte both ways, for a released line
// that takes up to kReleaseReads status reads to read released, and no
// further.  The device answers within a wait's tight polls, so the link runs
// on a stepping clock: where it misreads, its wait runs out at once.
class SimulatedPortDriver : public ::testing::TestWithParam<bool> {
 protected:
  // Sends and receives every byte value with a line rise of riseReads;
  // true when all arrived as they were.
  bool exact(int riseReads) {
    simulated_pc::InstantDevice device;
    simulated_pc::Config config;
    if (GetParam()) config.ports = {{0, 0x378}};
    config.riseReads = riseReads;
    config.device = &device;
    simulated_pc::configure(config);
    Diagnosis error;
    auto port = openPortByAddress(0x378, error);
    EXPECT_TRUE(port) << error.line();
    if (!port) return false;
    std::vector<std::uint8_t> values, received;
    for (int value = 0; value < 256; ++value) values.push_back(static_cast<std::uint8_t>(value));
    SteppingClock clock(kStep);
    try {
      BitLink link(std::move(port), kFailFast, {}, clock);
      releaseLines();
      for (std::uint8_t value : values) sendOrvo(value);
      device.toSend.assign(values.begin(), values.end());
      for (std::size_t k = 0; k < values.size(); ++k) received.push_back(getOrvo());
    } catch (const LinkFailure&) {
      return false;
    }
    for (const auto& line : simulated_pc::log())
      EXPECT_EQ(line.find("violation"), std::string::npos) << line;
    EXPECT_EQ(simulated_pc::counts().data, 3) << "the lines are left released";
    return device.received == values && received == values;
  }
};

TEST_P(SimulatedPortDriver, ExactUpToTheLargestRise) {
  for (int rise : {0, 1, 2, 3, 4, 5, 16, kReleaseReads})
    EXPECT_TRUE(exact(rise)) << "rise " << rise;
  EXPECT_FALSE(exact(kReleaseReads + 1)) << "rise " << kReleaseReads + 1;
}

INSTANTIATE_TEST_SUITE_P(Backends, SimulatedPortDriver, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ppdev" : "DirectIo"; });

// A device that looks at the lines on its own clock, or notices a change
// only after some status reads, behind the simulated ports.  The PC sends a
// packet, reads the reply and sends again: at every turn from a reply to a
// packet the device must see both lines released, which only the turn's
// hold gives it.
class DeviceWithItsOwnPace : public ::testing::TestWithParam<bool> {
 protected:
  struct Pace {
    double microseconds = 0;
    int looks = 1;
    int reads = 0;
    // Above 0: the device's pace runs on the PC's port accesses, each this
    // long, not on the real clock, so that no preemption of the PC can
    // stretch a release into one the device sees.
    double accessMicroseconds = 0;
  };

  static std::string describe(const Pace& pace) {
    return "pace " + std::to_string(pace.microseconds) + " us, " + std::to_string(pace.looks) +
           " looks, " + std::to_string(pace.reads) + " reads" +
           (pace.accessMicroseconds > 0
                ? ", " + std::to_string(pace.accessMicroseconds) + " us per port access"
                : "");
  }

  // True when three exchanges went over exactly; false when a wait ran out.
  // The port of this test's backend, with device behind it at that pace.
  std::unique_ptr<PortBackend> portTo(simulated_pc::InstantDevice& device, const Pace& pace) {
    simulated_pc::Config config;
    if (GetParam()) config.ports = {{0, 0x378}};
    config.paceMicroseconds = pace.microseconds;
    config.looksToNotice = pace.looks;
    config.noticeReads = pace.reads;
    config.accessMicroseconds = pace.accessMicroseconds;
    config.device = &device;
    simulated_pc::configure(config);
    Diagnosis error;
    auto port = openPortByAddress(0x378, error);
    EXPECT_TRUE(port) << error.line();
    return port;
  }

  bool exchanges(const Pace& pace, TurnHold hold = {}, Clock& clock = monotonicClock()) {
    simulated_pc::InstantDevice device;
    auto port = portTo(device, pace);
    if (!port) return false;
    std::vector<std::uint8_t> sent, replies, received;
    try {
      BitLink link(std::move(port), kFailFast, hold, clock);
      releaseLines();
      for (std::uint8_t round = 0; round < 3; ++round) {
        for (std::uint8_t Octet : {round, std::uint8_t{0x68}, std::uint8_t{0}, std::uint8_t{0xFF}})
          sent.push_back(sendOrvo(Octet));
        const std::uint8_t reply[] = {static_cast<std::uint8_t>(0xA0 + round), 0x56, 0x00, 0x81};
        device.toSend.assign(std::begin(reply), std::end(reply));
        replies.insert(replies.end(), std::begin(reply), std::end(reply));
        for (int k = 0; k < 4; ++k) received.push_back(getOrvo());
      }
      EXPECT_GE(link.pace().lastHoldSeconds, 0.999 * hold.floorSeconds);
    } catch (const LinkTimeout&) {
      receivedBeforeTimeout = received.size();
      return false;
    }
    EXPECT_EQ(device.received, sent);
    EXPECT_EQ(received, replies);
    return device.received == sent && received == replies;
  }

  std::size_t receivedBeforeTimeout = 0;
};

TEST_P(DeviceWithItsOwnPace, EveryTurnIsSeen) {
  const Pace paces[] = {{0, 1, 0}, {2, 1, 0},  {5, 1, 0},   {50, 1, 0},    {500, 1, 0},   {2, 2, 0},
                        {5, 2, 0}, {50, 2, 0}, {500, 2, 0}, {0, 1, 1},     {0, 1, 2},     {0, 1, 3},
                        {0, 1, 4}, {0, 1, 5},  {5, 2, 3},   {50, 1, 0, 1}, {500, 2, 0, 1}};
  for (const Pace& pace : paces) EXPECT_TRUE(exchanges(pace)) << describe(pace);
}

// The waits that run out do so on a stepping clock, in a moment.  The
// device's pace runs on the PC's port accesses: a wait polls thousands of
// times before it gives up, so the device has looked many times by then,
// and the unheld turn lasts the two accesses between the release and the
// next pull however long the PC is kept from running there.  The wait that
// gives up is the first one after the turn.
TEST_P(DeviceWithItsOwnPace, WithoutTheHoldTheFirstTurnIsMissed) {
  const TurnHold none{0, 0, 0};
  for (const Pace& pace : {Pace{50, 1, 0, 1}, Pace{500, 2, 0, 1}, Pace{0, 1, 2}, Pace{0, 1, 5}}) {
    SteppingClock clock(0.001);
    EXPECT_FALSE(exchanges(pace, none, clock)) << describe(pace);
    EXPECT_EQ(receivedBeforeTimeout, 4u) << describe(pace);
  }
  // A device that looks at every access needs no hold.
  EXPECT_TRUE(exchanges({0, 1, 1}, none));
}

// The hold follows the device: a few times its slowest reaction, never less
// than the floor and never more than the ceiling, which a test kept from
// running during a wait measures its way up to.
TEST_P(DeviceWithItsOwnPace, HoldGrowsWithTheDevicesPace) {
  auto holdFor = [this](double microseconds) {
    simulated_pc::InstantDevice device;
    BitLink link(portTo(device, {microseconds}), kFailFast);
    releaseLines();
    sendOrvo(0x68);
    device.toSend = {0x56, 0x00};
    getOrvo();
    getOrvo();
    sendOrvo(0x00);
    return link.pace();
  };
  DevicePace fast = holdFor(0);
  EXPECT_GE(fast.lastHoldSeconds, 0.999 * TurnHold{}.floorSeconds);
  DevicePace slow = holdFor(500);
  EXPECT_GT(slow.slowestReactionSeconds, 250e-6);
  EXPECT_GE(slow.lastHoldSeconds,
            0.999 * std::min(TurnHold{}.ceilingSeconds, 2 * slow.slowestReactionSeconds));
}

INSTANTIATE_TEST_SUITE_P(Backends, DeviceWithItsOwnPace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ppdev" : "DirectIo"; });

TEST(LinkState, ASecondLinkWhileOneIsOpenIsRefused) {
  FakeDevice device;
  BitLink first(device, kFailFast);
  EXPECT_THROW(BitLink(device, kFailFast), std::logic_error);
  EXPECT_EQ(BitLink::current(), &first);
}

// A port access that fails ends the transfer with that error; the lines are
// still released on the way out.
TEST(SimulatedPortFailure, FailingPpdevAccessEndsTheTransfer) {
  struct Case {
    const char* what;
    simulated_pc::Faults faults;
    const char* says;
  };
  simulated_pc::Faults statusFails, dataFails;
  statusFails.statusRead = 40;
  dataFails.dataWrite = 20;
  const Case cases[] = {
      {"status read", statusFails, "could not read its status register (Input/output error)"},
      {"data write", dataFails, "could not write its data register (Input/output error)"},
  };
  for (const Case& c : cases) {
    simulated_pc::InstantDevice device;
    simulated_pc::Config config;
    config.ports = {{0, 0x378}};
    config.faults = c.faults;
    config.device = &device;
    simulated_pc::configure(config);
    Diagnosis error;
    auto port = openPortByAddress(0x378, error);
    ASSERT_TRUE(port) << error.line();
    try {
      BitLink link(std::move(port), kFailFast);
      releaseLines();
      for (int k = 0; k < 100; ++k) sendOrvo(0xA5);
      ADD_FAILURE() << c.what << ": the transfer went on";
    } catch (const PortFailure& failure) {
      EXPECT_NE(std::string(failure.what()).find(c.says), std::string::npos) << failure.what();
      EXPECT_NE(std::string(failure.what()).find("/dev/parport0"), std::string::npos);
    }
    EXPECT_EQ(simulated_pc::counts().data, 3) << c.what << ": the lines are left released";
    auto log = simulated_pc::log();
    EXPECT_EQ(log.back(), "close") << c.what;
  }
}

TEST(DriverTimeout, SilentDeviceEndsTheWaitWithTheExchangeNamed) {
  ScriptedPort silent({0x30});
  SteppingClock clock(kStep);
  BitLink link(silent, LinkTimeouts{}, {}, clock);
  link.setExchange("ready check");
  try {
    sendOrvo(0x00);
    ADD_FAILURE() << "a silent device must end the wait";
  } catch (const LinkTimeout& failure) {
    EXPECT_NE(
        std::string(failure.what()).find("no answer from the device to the ready check within 5 s"),
        std::string::npos)
        << failure.what();
    EXPECT_NE(std::string(failure.what()).find("the scripted port"), std::string::npos);
  }
}

TEST(SetPort, ParsesTheAddressLikeTheCommandLineExpects) {
  struct Case {
    const char* text;
    std::uint16_t out;
  };
  const Case cases[] = {
      {nullptr, 0x378},
      {"0x278", 0x278},
      {"0X3bc", 0x3BC},
      {"956", 0x3BC},
      {"01674", 0x3BC},
      {"0378", 0x1F},
      {"+888", 0x378},
      {"888abc", 0x378},
      {"0x10378", 0x378},
      {"  0x278", 0x278},
      {"-1", 0xFFFF},
      {"abc", 0},
      {"0x", 0},
      {"-", 0},
      {"99999999999", 0xFFFF},
      {"-99999999999", 0x0000},
      {"0xFFFF", 0xFFFF},
      // The same on every C library: no binary prefix, and the rest as above.
      {"0b11", 0},
      {"0B11", 0},
      {"\t\n 0x278", 0x278},
      {"0x1g", 1},
      {"0xg", 0},
      {"+-1", 0},
      {" -0x10", 0xFFF0},
      {"2147483648", 0xFFFF},
      {"-2147483649", 0},
      {"4294967296", 0xFFFF},
      // Past 64 bits the number stays clamped: it never wraps round to a port.
      {"0x10000000000000378", 0xFFFF},
      {"-0x10000000000000378", 0},
      {"295147905179352826744", 0xFFFF},
      {"09", 0},
      {"1e3", 1},
  };
  for (const Case& c : cases) {
    setPort(c.text);
    EXPECT_EQ(OUT_PORT, c.out) << (c.text ? c.text : "(no text)");
    EXPECT_EQ(IN_PORT, static_cast<std::uint16_t>(c.out + 1)) << (c.text ? c.text : "(no text)");
  }
}

}  // namespace
