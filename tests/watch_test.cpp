// The live display of a transfer on a terminal: its wording, and how often
// and where it draws, on a clock the test moves.
#include "link/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(WatchWording, SizesAndDurations) {
  struct Case {
    double bytes;
    const char* text;
  };
  const Case sizes[] = {
      {0, "0 B"},           {1023, "1023 B"},        {1024, "1.0 KiB"},        {1536, "1.5 KiB"},
      {4194304, "4.0 MiB"}, {1048575, "1024.0 KiB"}, {3221225472.0, "3.0 GiB"}};
  for (const Case& c : sizes) EXPECT_EQ(readableBytes(c.bytes), c.text) << c.bytes;
  struct Span {
    double seconds;
    const char* text;
  };
  const Span spans[] = {
      {0, "0 s"}, {59.4, "59 s"}, {59.6, "1:00"}, {125, "2:05"}, {3725, "1:02:05"}};
  for (const Span& c : spans) EXPECT_EQ(readableDuration(c.seconds), c.text) << c.seconds;
}

TEST(WatchWording, Progress) {
  struct Case {
    std::uint64_t sent, total;
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, 100, 0, "0 B of 100 B  0%"},
      // Too early for a rate that means anything.
      {2048, 4194304, 0.1, "2.0 KiB of 4.0 MiB  0%"},
      {1048576, 4194304, 10, "1.0 MiB of 4.0 MiB  25%  102.4 KiB/s  30 s left"},
      {4194304, 4194304, 40, "4.0 MiB of 4.0 MiB  100%  102.4 KiB/s  0 s left"},
      {0, 0, 1, "0 B of 0 B"},
      // An application whose file holds more than was measured: no time left to tell.
      {2048, 1024, 1, "2.0 KiB of 1.0 KiB  200%  2.0 KiB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeProgress(c.sent, c.total, c.seconds), c.text);
  EXPECT_EQ(describeSent(4194304, 39.2), "sent 4.0 MiB (4194304 bytes) in 39.2 s, 104.5 KiB/s");
  EXPECT_EQ(describeSent(0, 0.7), "sent 0 B in 0.7 s, 0 B/s");
  EXPECT_EQ(describeSent(1048576, 125), "sent 1.0 MiB (1048576 bytes) in 2:05, 8.2 KiB/s");
}

TEST(WatchWording, StoppedFitsAFixedBuffer) {
  char line[128];
  std::size_t length = describeStopped(line, sizeof line, "kadrix", 1228 * 1024 + 5, 4194304);
  EXPECT_EQ(std::string(line, length),
            "kadrix: 1228 of 4096 KiB went over (29%); the device holds an incomplete image\n");
  length = describeStopped(line, sizeof line, "peloran", 0, 1);
  EXPECT_EQ(std::string(line, length),
            "peloran: 0 of 1 KiB went over (0%); the device holds an incomplete image\n");
  length = describeStopped(line, sizeof line, "kadrix", 0, 0);
  EXPECT_EQ(std::string(line, length),
            "kadrix: 0 of 0 KiB went over; the device holds an incomplete image\n");
  char small[10];
  EXPECT_EQ(describeStopped(small, sizeof small, "kadrix", 5, 10), 9u);
  EXPECT_STREQ(small, "kadrix: 0");
}

double fakeNow = 0;
double fakeClock() { return fakeNow; }

// A watch that draws into a pipe, on the fake clock.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(ends_, O_NONBLOCK), 0);
    fakeNow = 100;
  }
  void TearDown() override {
    close(ends_[0]);
    close(ends_[1]);
  }
  TransferWatch make(TransferWatch::Place place, int columns = 80) {
    return TransferWatch("kadrix", 4194304, ends_[1], place, columns, &fakeClock);
  }
  std::string drawn() {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(ends_[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }

 private:
  int ends_[2] = {-1, -1};
};

TEST_F(WatchTest, RedrawsAFewTimesASecondAtMost) {
  auto watch = make(TransferWatch::Place::BesideFigures);
  watch.begins();
  // A figure every 10 ms for two seconds: eight drawings, not two hundred.
  for (int k = 1; k <= 200; ++k) {
    fakeNow += 0.01;
    watch.progress(k % 64, 1024 * (k % 64) + 1);
  }
  std::string text = drawn();
  std::size_t drawings = 0;
  for (std::size_t at = text.find("\033[K"); at != std::string::npos;
       at = text.find("\033[K", at + 1))
    ++drawings;
  EXPECT_GE(drawings, 7u);
  EXPECT_LE(drawings, 8u);
}

TEST_F(WatchTest, BesideTheFigureItKeepsToItsColumnsAndLeavesTheRow) {
  auto watch = make(TransferWatch::Place::BesideFigures);
  watch.begins();
  watch.blockEnds(65530);
  fakeNow += 1;
  watch.progress(0, 1);
  // Past the figure's columns, to the row's end, and back to column 1,
  // where the next figure is drawn over the last: never a new row.
  EXPECT_EQ(drawn(), "\033[7C64.0 KiB of 4.0 MiB  1%  64.0 KiB/s  1:03 left\033[K\r");
  watch.blockEnds(100);
  EXPECT_EQ(drawn(), "\033[7C\033[K\r");
  // Nothing shown, nothing to take away.
  watch.blockEnds(100);
  EXPECT_EQ(drawn(), "");
  fakeNow += 1;
  watch.done(4194304);
  EXPECT_EQ(drawn(), "kadrix: sent 4.0 MiB (4194304 bytes) in 2.0 s, 2.0 MiB/s\n");
}

TEST_F(WatchTest, OnItsOwnRowItStaysAcrossBlocksUntilTheEnd) {
  auto watch = make(TransferWatch::Place::OwnRow);
  watch.begins();
  fakeNow += 1;
  watch.progress(0, 1);
  EXPECT_EQ(drawn(), "\r1 B of 4.0 MiB  0%  1 B/s  1165:05:03 left\033[K");
  watch.blockEnds(65530);
  EXPECT_EQ(drawn(), "");
  watch.leaveRow();
  EXPECT_EQ(drawn(), "\r\033[K");
  watch.stopped();
  EXPECT_EQ(drawn(),
            "kadrix: 63 of 4096 KiB went over (1%); the device holds an incomplete image\n");
}

TEST_F(WatchTest, ANarrowTerminalGetsTheLineCut) {
  auto watch = make(TransferWatch::Place::BesideFigures, 40);
  watch.begins();
  fakeNow += 1;
  watch.progress(0, 1);
  std::string text = drawn();
  // 40 columns, less the figure's 7 and the last one, which would wrap; cut
  // between words, not inside the time left.
  EXPECT_EQ(text, "\033[7C1 B of 4.0 MiB  0%  1 B/s\033[K\r") << text;
  auto tiny = make(TransferWatch::Place::BesideFigures, 12);
  tiny.begins();
  fakeNow += 1;
  tiny.progress(0, 1);
  EXPECT_EQ(drawn(), "");
}

// A resized terminal: the next drawing fits the width it has now.
TEST(WatchOnATerminal, FollowsTheTerminalsWidth) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  auto widthIs = [&](unsigned short columns) {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    return ioctl(master, TIOCSWINSZ, &size) == 0;
  };
  auto drawn = [&] {
    std::string text;
    char buffer[4096];
    pollfd ready{master, POLLIN, 0};
    while (poll(&ready, 1, 1000) > 0) {
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.back() == 'K' || text.back() == '\r') break;
    }
    return text;
  };
  ASSERT_TRUE(widthIs(120));
  fakeNow = 100;
  TransferWatch watch("kadrix", 4194304, slave, TransferWatch::Place::OwnRow, 120, &fakeClock);
  watch.begins();
  fakeNow += 10;
  watch.progress(0, 1048576);
  EXPECT_EQ(drawn(), "\r1.0 MiB of 4.0 MiB  25%  102.4 KiB/s  30 s left\033[K");
  ASSERT_TRUE(widthIs(30));
  fakeNow += 1;
  watch.progress(0, 1153434);
  // 30 columns less the last: cut between words.
  EXPECT_EQ(drawn(), "\r1.1 MiB of 4.0 MiB  27%\033[K");
  close(slave);
  close(master);
}

}  // namespace
