/*
 * Checks what the packet functions put on the wire, how much of a reply they read, what they print
 * and how a time-out is worded. The send and read functions are handed a console but no link, so a
 * Link has to exist before any of them runs; the fixture opens one onto a fake device. Bytes that
 * go out collect in the device's received list, and replies are taken from its toSend list. Where
 * figures or traces would be printed, stdout is captured around the calls. The time-out test
 * builds a silent port and a stepping clock of its own instead.
 */
#include "link/packet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "link/console.h"
#include "tests/fake_device.h"
#include "tests/stepping_clock.h"

namespace {

class PacketTest : public ::testing::Test {
 protected:
  FakeDevice device;
  // Declared after the device it is built on, so that it is constructed later and destroyed first.
  Link link{device, {0.5, 0.5}};
  ProgressConsole quiet;
};

// The check sum is the sum of the bytes after the four-byte header, sent low byte first, and the
// header's length leaves it out. For the system image request, 662316 is 0x0A1B2C, and
// 2C+1B+0A+00+23+00 makes 0x74: length 06 00, check sum 74 00.
TEST_F(PacketTest, WorkedExamplesGoOutByteForByte) {
  const std::uint8_t noName[1] = {0};
  // The name carries its own length in front. With four bytes of size and one of type, these four
  // make the request's length of 9.
  const std::uint8_t abc[4] = {3, 'a', 'b', 'c'};
  const std::uint8_t block[3] = {0x01, 0x02, 0xFF};
  struct Case {
    const char* what;
    std::function<void()> send;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"ready check",
       [&] { sendHeader(quiet, Step::FirstReady, 0x00, 0); },
       {0x00, 0x68, 0x00, 0x00}},
      {"system image request",
       [&] { sendRequest(quiet, 0x08, 662316, TYPE_SYSTEM_IMAGE, noName); },
       {0x08, 0xC9, 0x06, 0x00, 0x2C, 0x1B, 0x0A, 0x00, 0x23, 0x00, 0x74, 0x00}},
      {"application request",
       [&] { sendRequest(quiet, 0x08, 0x1234, TYPE_APPLICATION, abc); },
       {0x08, 0xC9, 0x09, 0x00, 0x34, 0x12, 0x00, 0x00, 0x24, 0x03, 0x61, 0x62, 0x63, 0x93, 0x01}},
      {"request of 16 MiB or more carries the low 24 bits",
       [&] { sendRequest(quiet, 0x18, 0x01020304, TYPE_SYSTEM_IMAGE, noName); },
       {0x18, 0xC9, 0x06, 0x00, 0x04, 0x03, 0x02, 0x00, 0x23, 0x00, 0x2C, 0x00}},
      {"data packet",
       [&] {
         sendHeader(quiet, Step::Data, 0x88, 3);
         // sendHalf returns the sum of the bytes it sent, which goes out as the packet's tail:
         // 01+02+FF is 0x102, hence 02 01.
         sendCheckSum(quiet, sendHalf(quiet, block, 3, 0, 0, 0));
       },
       {0x88, 0x15, 0x03, 0x00, 0x01, 0x02, 0xFF, 0x02, 0x01}},
  };
  for (const Case& c : cases) {
    // Without this, a case would be compared with the bytes of the earlier ones in front of its
    // own.
    device.received.clear();
    ::testing::internal::CaptureStdout();
    c.send();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(device.received, c.bytes) << c.what;
  }
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(device.faults.empty()) << device.faults.front();
}

// 257 times 0xFF is 65535, the largest sum that 16 bits hold. One more 0xFF makes 65790, which
// leaves 254, or 0x00FE.
TEST_F(PacketTest, CheckSumWrapsAt65536) {
  std::vector<std::uint8_t> ones(258, 0xFF);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sendHalf(quiet, ones.data(), 257, 0, 0, 0), 0xFFFF);
  EXPECT_EQ(sendHalf(quiet, ones.data(), 258, 0, 0, 0), 0x00FE);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(PacketTest, TraceShowsEachByteAfterItWentOver) {
  TraceConsole trace;
  device.toSend.assign({0xAB, 0x01, 0x00, 0xFF});
  ::testing::internal::CaptureStdout();
  headerOnlyExchange(trace, Step::Ready, 0x08);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nSend : 08 68 00 00 \nGet : AB 01 00 FF ");
}

// An empty trace must not mean a skipped exchange, so the last two checks see that the packet went
// out and its four reply bytes were read.
TEST_F(PacketTest, TheEndExchangeIsNeverTraced) {
  TraceConsole trace;
  device.toSend.assign(4, 0x5A);
  ::testing::internal::CaptureStdout();
  headerOnlyExchange(trace, Step::End, 0x88);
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
    // Ten bytes exceed the longest reply of 8, so reading too much shows as a wrong count instead
    // of running dry. assign also drops what the case before left unread.
    device.toSend.assign(10, 0x5A);
    readReply(quiet, c.step);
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
    Link link(silent, {0.05, 0.05}, {}, clock);
    // Stays in place if no time-out is thrown, so that the comparison then fails with a readable
    // text.
    std::string says = "the packet went out";
    try {
      sendHeader(quiet, c.step, 0x08, 0);
    } catch (const LinkTimeout& failure) {
      says = failure.what();
    }
    // The comparison stops at "within", leaving the wording of the time limit itself open.
    std::string named = std::string("no answer from the device to the ") + c.exchange + " within ";
    EXPECT_EQ(says.substr(0, named.size()), named);
  }
}

TEST_F(PacketTest, ProgressFigureAtEvery1024thByteOfAHalf) {
  std::vector<std::uint8_t> half(2049, 0);
  ::testing::internal::CaptureStdout();
  // The fourth argument is the figure to start from. Of 2049 bytes, those at offsets 0, 1024 and
  // 2048 print one each: 32, 33 and 34.
  sendHalf(quiet, half.data(), 2049, 32, 0, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "32/64\r33/64\r34/64\r");
  ::testing::internal::CaptureStdout();
  sendHalf(quiet, half.data(), 0, 0, 0, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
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
      // sendBlocks makes all its exchanges in one call, so the test has no chance to queue replies
      // between packets. Replacing the queue with exactly the step's reply length keeps one reply
      // from running into the next.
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
  // Brings the file back to its start; a stream also needs a repositioning between writing and
  // reading.
  std::rewind(file);
  std::vector<std::uint8_t> first(kHalf), second(kHalf);
  Recording console(device);
  BlocksSent sent;
  std::string failed;
  ::testing::internal::CaptureStdout();
  try {
    sent = sendBlocks(console, file, first.data(), second.data(), kHalf, 0x88, 0x08);
  } catch (const LinkFailure& failure) {
    // Kept as text rather than let through, so that the capture is ended and the file closed
    // before an assertion can leave the test.
    failed = failure.what();
  }
  ::testing::internal::GetCapturedStdout();
  std::fclose(file);
  ASSERT_EQ(failed, "");
  EXPECT_EQ(sent.bytes, input.size());
  // The second half starts at figure 32 however short the first is, so 1 is followed by 32.
  // sentInBlock counts the byte just sent: offset 1024 gives 1025, and the second half's first
  // byte gives 2049.
  const std::vector<Figure> fullBlock = {{0, 1}, {1, 1025}, {32, 2049}, {33, 3073}};
  std::vector<Figure> expected = fullBlock;
  expected.insert(expected.end(), fullBlock.begin(), fullBlock.end());
  // The last block holds 2048 + 1 bytes, so its second half reaches just one figure.
  expected.insert(expected.end(), {{0, 1}, {1, 1025}, {32, 2049}});
  // Has to stop the test on a mismatch, since the loop indexes both lists by the expected size.
  ASSERT_EQ(console.figures.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_EQ(console.figures[k].n, expected[k].n) << "figure " << k;
    EXPECT_EQ(console.figures[k].sentInBlock, expected[k].sentInBlock) << "figure " << k;
  }
  EXPECT_TRUE(device.faults.empty()) << device.faults.front();
}

}  // namespace
