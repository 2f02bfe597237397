#include "packets/packet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "link/driver.h"
#include "senders/console.h"
#include "tests/fake_device.h"
#include "tests/stepping_clock.h"

namespace {

class PacketTest : public ::testing::Test {
 protected:
  FakeDevice device;
  BitLink link{device, {0.5, 0.5}};
  ProgressConsole quiet;
};

TEST_F(PacketTest, WorkedExamplesGoOutByteForByte) {
  const std::uint8_t noName[1] = {0};
  const std::uint8_t abc[4] = {3, 'a', 'b', 'c'};
  const std::uint8_t block[3] = {0x01, 0x02, 0xFF};
  struct Case {
    const char* what;
    std::function<void()> send;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"ready check",
       [&] { sendHeader(link, quiet, Step::FirstReady, 0x00, 0); },
       {0x00, 0x68, 0x00, 0x00}},
      {"system image request",
       [&] { sendRequest(link, quiet, 0x08, 662316, TYPE_SYSTEM_IMAGE, noName); },
       {0x08, 0xC9, 0x06, 0x00, 0x2C, 0x1B, 0x0A, 0x00, 0x23, 0x00, 0x74, 0x00}},
      {"application request",
       [&] { sendRequest(link, quiet, 0x08, 0x1234, TYPE_APPLICATION, abc); },
       {0x08, 0xC9, 0x09, 0x00, 0x34, 0x12, 0x00, 0x00, 0x24, 0x03, 0x61, 0x62, 0x63, 0x93, 0x01}},
      {"request of 16 MiB or more carries the low 24 bits",
       [&] { sendRequest(link, quiet, 0x18, 0x01020304, TYPE_SYSTEM_IMAGE, noName); },
       {0x18, 0xC9, 0x06, 0x00, 0x04, 0x03, 0x02, 0x00, 0x23, 0x00, 0x2C, 0x00}},
      {"data packet, its block across both halves",
       [&] {
         device.toSend.assign(4, 0x00);
         sendDataPacket(link, quiet, 0x88, block, block + 2, 2, 3);
       },
       {0x88, 0x15, 0x03, 0x00, 0x01, 0x02, 0xFF, 0x02, 0x01}},
  };
  for (const Case& c : cases) {
    device.received.clear();
    ::testing::internal::CaptureStdout();
    c.send();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(device.received, c.bytes) << c.what;
  }
  EXPECT_TRUE(device.faults.empty()) << device.faults.front();
}

TEST(PacketCheckSum, WrapsAt65536) {
  std::vector<std::uint8_t> ones(258, 0xFF);
  EXPECT_EQ(checkSumOf({ones.data(), 257}), 0xFFFF);
  EXPECT_EQ(checkSumOf(ones), 0x00FE);
  EXPECT_EQ(checkSumOf({ones.data(), 1}, 0xFFFF), 0x00FE);
}

TEST_F(PacketTest, TraceShowsEachByteAfterItWentOver) {
  TraceConsole trace;
  device.toSend.assign({0xAB, 0x01, 0x00, 0xFF});
  ::testing::internal::CaptureStdout();
  headerOnlyExchange(link, trace, Step::Ready, 0x08);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nSend : 08 68 00 00 \nGet : AB 01 00 FF ");
}

TEST_F(PacketTest, TheEndExchangeIsNeverTraced) {
  TraceConsole trace;
  device.toSend.assign(4, 0x5A);
  ::testing::internal::CaptureStdout();
  headerOnlyExchange(link, trace, Step::End, 0x88);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(device.received, (std::vector<std::uint8_t>{0x88, 0x92, 0x00, 0x00}));
  EXPECT_TRUE(device.toSend.empty());
}

TEST_F(PacketTest, RepliesAreReadAsTheirFixedLength) {
  struct Case {
    Step step;
    std::size_t bytes;
  };
  const Case cases[] = {{Step::Ready, 4}, {Step::Request, 8},  {Step::RequestAck, 0},
                        {Step::Data, 4},  {Step::Continue, 8}, {Step::End, 4}};
  for (const Case& c : cases) {
    device.toSend.assign(10, 0x5A);
    readReply(link, quiet, c.step);
    EXPECT_EQ(10 - device.toSend.size(), c.bytes) << exchangeOf(c.step);
  }
  EXPECT_TRUE(device.faults.empty()) << device.faults.front();
}

// An acknowledge is named by the exchange it closes, as a time-out says it.
TEST(PacketTimeout, EachPacketNamesItsExchange) {
  struct Case {
    Step step;
    const char* exchange;
  };
  const Case cases[] = {{Step::FirstReady, "ready check"},
                        {Step::Ready, "ready check"},
                        {Step::Request, "send request"},
                        {Step::RequestAck, "send request"},
                        {Step::Data, "data packet"},
                        {Step::Continue, "continue packet"},
                        {Step::ContinueAck, "continue packet"},
                        {Step::End, "end-of-transmission packet"}};
  ProgressConsole quiet;
  for (const Case& c : cases) {
    ScriptedPort silent({0x30});
    SteppingClock clock(0.01);
    BitLink link(silent, {0.05, 0.05}, {}, clock);
    std::string says = "the packet went out";
    try {
      sendHeader(link, quiet, c.step, 0x08, 0);
    } catch (const LinkTimeout& failure) {
      says = failure.what();
    }
    std::string named = std::string("no answer from the device to the ") + c.exchange + " within ";
    EXPECT_EQ(says.substr(0, named.size()), named);
  }
}

// The figures of each half start again from its first byte; the block's
// end comes once its last byte has gone, and an empty block ends at once.
TEST(PacketProgress, FigureAtEvery1024thByteOfAHalf) {
  std::vector<std::uint8_t> first(1025, 0);
  std::vector<std::uint8_t> second(2049, 0);
  struct Case {
    std::int32_t NbLu;
    const char* shown;
  };
  const Case cases[] = {
      {1025 + 2049, "0/64\r1/64\r32/64\r33/64\r34/64\r\n"}, {1024, "0/64\r\n"}, {0, "\n"}};
  for (const Case& c : cases) {
    // A device a case: one that has a reply to give gives it whenever the
    // PC listens, the turn held after a reply included.
    FakeDevice device;
    BitLink link{device, {0.5, 0.5}};
    ProgressConsole quiet;
    device.toSend.assign(4, 0x00);
    ::testing::internal::CaptureStdout();
    sendDataPacket(link, quiet, 0x88, first.data(), second.data(), 1025, c.NbLu);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.shown) << c.NbLu;
    EXPECT_EQ(device.received.size(), 6 + static_cast<std::size_t>(c.NbLu)) << c.NbLu;
  }
}

// What a trace shows of a data packet is its header, its count, and its
// checksum after the block.
TEST_F(PacketTest, TraceOfADataPacketShowsItsHeaderCountAndCheckSum) {
  TraceConsole trace;
  const std::uint8_t block[3] = {0x01, 0x02, 0xFF};
  device.toSend.assign({0x01, 0x02, 0x03, 0x04});
  ::testing::internal::CaptureStdout();
  sendDataPacket(link, trace, 0x08, block, nullptr, 4, 3);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "08 15 03 00 3\n0/64\r\n02 01 \nGet :01 02 03 04 ");
}

// What the live line is told of each block: figure n with the bytes of the
// block gone so far, counted on from the first half into the second and
// afresh in each block, so that it never goes back inside a block.
TEST_F(PacketTest, ProgressCountsOnThroughBothHalvesOfEachBlock) {
  struct Figure {
    int n;
    std::int32_t sentInBlock;
  };
  // It also has the device answer each packet once the packet is out.
  class Recording : public ProgressConsole {
   public:
    explicit Recording(FakeDevice& device) : device_(device) {}
    std::vector<Figure> figures;
    void figure(int n, std::int32_t sentInBlock) override { figures.push_back({n, sentInBlock}); }
    void replyStarts(Step step) override {
      device_.toSend.assign(static_cast<std::size_t>(replyBytes(commandOf(step))), 0x00);
    }

   private:
    FakeDevice& device_;
  };
  constexpr std::int32_t kHalf = 2048;
  // Two full blocks, then one that ends in its second half.
  std::vector<std::uint8_t> input(2 * 2 * kHalf + kHalf + 1, 0x5A);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
  std::rewind(file);
  std::vector<std::uint8_t> first(kHalf), second(kHalf);
  Recording console(device);
  BlocksSent sent;
  std::string failed;
  ::testing::internal::CaptureStdout();
  try {
    sent = sendBlocks(link, console, file, first.data(), second.data(), kHalf, 0x88, 0x08);
  } catch (const LinkFailure& failure) {
    failed = failure.what();
  }
  ::testing::internal::GetCapturedStdout();
  std::fclose(file);
  ASSERT_EQ(failed, "");
  EXPECT_EQ(sent.bytes, input.size());
  const std::vector<Figure> fullBlock = {{0, 1}, {1, 1025}, {32, 2049}, {33, 3073}};
  std::vector<Figure> expected = fullBlock;
  expected.insert(expected.end(), fullBlock.begin(), fullBlock.end());
  expected.insert(expected.end(), {{0, 1}, {1, 1025}, {32, 2049}});
  ASSERT_EQ(console.figures.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(console.figures[k].n, expected[k].n) << "figure " << k;
    EXPECT_EQ(console.figures[k].sentInBlock, expected[k].sentInBlock) << "figure " << k;
  }
  EXPECT_TRUE(device.faults.empty()) << device.faults.front();
}

}  // namespace
