#include <gtest/gtest.h>

#include <cstdio>

#include "link/driver.h"
#include "link/packet.h"
#include "tests/fake_device.h"

namespace {

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLinkTimeouts(10, 10);
    linkPort = &device;
  }
  void TearDown() override { linkPort = nullptr; }
  FakeDevice device;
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
    linkPort = &port;
    setLinkTimeouts(10, 10);
    std::uint8_t byte = getOrvo();
    linkPort = nullptr;
    EXPECT_EQ(byte, c.one ? 0xFF : 0x00) << "second read " << int(c.secondRead);
    std::vector<std::uint8_t> expectedWrites;
    for (int bit = 0; bit < 8; ++bit) expectedWrites.insert(expectedWrites.end(), {c.acknowledgment, 3});
    EXPECT_EQ(port.writes, expectedWrites) << "second read " << int(c.secondRead);
  }
}

TEST(DriverTimeout, SilentDeviceEndsTheWaitWithTheExchangeNamed) {
  ScriptedPort silent({0x30});
  linkPort = &silent;
  setLinkTimeouts(0.2, 0.2);
  linkExchange = "ready check";
  try {
    sendOrvo(0x00);
    ADD_FAILURE() << "a silent device must end the wait";
  } catch (const LinkTimeout& failure) {
    EXPECT_NE(std::string(failure.what()).find("no answer from the device to the ready check"),
              std::string::npos)
        << failure.what();
    EXPECT_NE(std::string(failure.what()).find("the scripted port"), std::string::npos);
  }
  linkPort = nullptr;
  setLinkTimeouts(5, 30);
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

class PacketTest : public DriverTest {};

TEST_F(PacketTest, WorkedExamplesGoOutByteForByte) {
  const std::uint8_t noName[1] = {0};
  const std::uint8_t abc[4] = {3, 'a', 'b', 'c'};
  const std::uint8_t block[3] = {0x01, 0x02, 0xFF};
  struct Case {
    const char* what;
    void (*send)(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"ready check",
       [](const std::uint8_t*, const std::uint8_t*, const std::uint8_t*) {
         sendHeader(0x00, CMD_READY, 0, Trace::Quiet);
       },
       {0x00, 0x68, 0x00, 0x00}},
      {"system image request",
       [](const std::uint8_t* none, const std::uint8_t*, const std::uint8_t*) {
         sendRequest(0x08, 662316, TYPE_SYSTEM_IMAGE, none, Trace::Quiet);
       },
       {0x08, 0xC9, 0x06, 0x00, 0x2C, 0x1B, 0x0A, 0x00, 0x23, 0x00, 0x74, 0x00}},
      {"application request",
       [](const std::uint8_t*, const std::uint8_t* name, const std::uint8_t*) {
         sendRequest(0x08, 0x1234, TYPE_APPLICATION, name, Trace::Quiet);
       },
       {0x08, 0xC9, 0x09, 0x00, 0x34, 0x12, 0x00, 0x00, 0x24, 0x03, 0x61, 0x62, 0x63, 0x93, 0x01}},
      {"request of 16 MiB or more carries the low 24 bits",
       [](const std::uint8_t* none, const std::uint8_t*, const std::uint8_t*) {
         sendRequest(0x18, 0x01020304, TYPE_SYSTEM_IMAGE, none, Trace::Quiet);
       },
       {0x18, 0xC9, 0x06, 0x00, 0x04, 0x03, 0x02, 0x00, 0x23, 0x00, 0x2C, 0x00}},
      {"data packet",
       [](const std::uint8_t*, const std::uint8_t*, const std::uint8_t* data) {
         sendHeader(0x88, CMD_DATA, 3, Trace::Quiet);
         sendCheckSum(sendHalf(data, 3, 0, 0), Trace::Quiet);
       },
       {0x88, 0x15, 0x03, 0x00, 0x01, 0x02, 0xFF, 0x02, 0x01}},
  };
  for (const Case& c : cases) {
    device.received.clear();
    ::testing::internal::CaptureStdout();
    c.send(noName, abc, block);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(device.received, c.bytes) << c.what;
  }
  EXPECT_TRUE(device.faults.empty()) << device.faults.front();
}

TEST_F(PacketTest, CheckSumWrapsAt65536) {
  std::vector<std::uint8_t> ones(258, 0xFF);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sendHalf(ones.data(), 257, 0, 0), 0xFFFF);
  EXPECT_EQ(sendHalf(ones.data(), 258, 0, 0), 0x00FE);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(PacketTest, TraceShowsEachByteAfterItWentOver) {
  ::testing::internal::CaptureStdout();
  sendHeader(0x08, CMD_READY, 0, Trace::Shown);
  device.toSend.assign({0xAB, 0x01, 0x00, 0xFF});
  readReply(CMD_READY, Trace::Shown);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "08 68 00 00 AB 01 00 FF ");
}

TEST_F(PacketTest, RepliesAreReadAsTheirFixedLength) {
  struct Case {
    std::uint8_t commandId;
    std::size_t bytes;
  };
  const Case cases[] = {{CMD_READY, 4}, {CMD_REQUEST, 8}, {CMD_ACK, 0},
                        {CMD_DATA, 4},  {CMD_CONTINUE, 8}, {CMD_END, 4}};
  for (const Case& c : cases) {
    device.toSend.assign(10, 0x5A);
    readReply(c.commandId, Trace::Quiet);
    EXPECT_EQ(10 - device.toSend.size(), c.bytes) << int(c.commandId);
  }
  EXPECT_TRUE(device.faults.empty()) << device.faults.front();
}

TEST_F(PacketTest, ProgressFigureAtEvery1024thByteOfAHalf) {
  std::vector<std::uint8_t> half(2049, 0);
  ::testing::internal::CaptureStdout();
  sendHalf(half.data(), 2049, 32, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "32/64\r33/64\r34/64\r");
  ::testing::internal::CaptureStdout();
  sendHalf(half.data(), 0, 0, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
