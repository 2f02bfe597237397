#include <gtest/gtest.h>

#include "link/driver.h"
#include "tests/fake_device.h"

namespace {

// A correct handshake with the fake device never waits; a broken one fails
// within this bound rather than hanging the suite.
constexpr LinkTimeouts kFailFast{0.5, 0.5};

class DriverTest : public ::testing::Test {
 protected:
  FakeDevice device;
  Link link{device, kFailFast};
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
    Link link(port, kFailFast);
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
      {0x10, true, 1}, {0x20, false, 2}, {0x00, false, 2}, {0x30, false, 2},
      {0x1F, true, 1}, {0xE0, false, 2},  // the other status bits do not count
  };
  for (const Case& c : cases) {
    // Per bit: the first read ends the idle wait, the second decides, then
    // both lines read released so the acknowledgment wait ends at once.
    std::vector<std::uint8_t> script;
    for (int bit = 0; bit < 8; ++bit) script.insert(script.end(), {0x00, c.secondRead, 0x30});
    ScriptedPort port(script);
    std::uint8_t byte = 0;
    {
      Link link(port, kFailFast);
      byte = getOrvo();
    }
    EXPECT_EQ(byte, c.one ? 0xFF : 0x00) << "second read " << int(c.secondRead);
    std::vector<std::uint8_t> expectedWrites;
    for (int bit = 0; bit < 8; ++bit) expectedWrites.insert(expectedWrites.end(), {c.acknowledgment, 3});
    expectedWrites.push_back(3);  // the link's end
    EXPECT_EQ(port.writes, expectedWrites) << "second read " << int(c.secondRead);
  }
}

TEST(DriverTimeout, SilentDeviceEndsTheWaitWithTheExchangeNamed) {
  ScriptedPort silent({0x30});
  Link link(silent, {0.2, 0.2});
  link.setExchange("ready check");
  try {
    sendOrvo(0x00);
    ADD_FAILURE() << "a silent device must end the wait";
  } catch (const LinkTimeout& failure) {
    EXPECT_NE(std::string(failure.what()).find("no answer from the device to the ready check"),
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
      {nullptr, 0x378},  {"0x278", 0x278},   {"0X3bc", 0x3BC},    {"956", 0x3BC},
      {"01674", 0x3BC},  {"0378", 0x1F},     {"+888", 0x378},     {"888abc", 0x378},
      {"0x10378", 0x378}, {"  0x278", 0x278}, {"-1", 0xFFFF},      {"abc", 0},
      {"0x", 0},         {"-", 0},          {"99999999999", 0xFFFF}, {"-99999999999", 0x0000},
      {"0xFFFF", 0xFFFF},
  };
  for (const Case& c : cases) {
    setPort(c.text);
    EXPECT_EQ(OUT_PORT, c.out) << (c.text ? c.text : "(no text)");
    EXPECT_EQ(IN_PORT, static_cast<std::uint16_t>(c.out + 1)) << (c.text ? c.text : "(no text)");
  }
}

}  // namespace
