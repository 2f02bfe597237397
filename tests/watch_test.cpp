// The live display of a transfer on a terminal: its wording, and how often
// and where it draws, on a clock the test moves.
#include "senders/watch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "tests/live_line.h"

using ::testing::HasSubstr;
using ::testing::Not;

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
    std::optional<double> rate;
    double stillSeconds;
    const char* text;
  };
  const Case cases[] = {
      {0, 100, std::nullopt, 0, "0 B of 100 B  0%"},
      // Too early for a rate that means anything.
      {2048, 4194304, std::nullopt, 0, "2.0 KiB of 4.0 MiB  0%"},
      {1048576, 4194304, 104857.6, 0, "1.0 MiB of 4.0 MiB  25%  102.4 KiB/s  30 s left"},
      {4194304, 4194304, 104857.6, 0, "4.0 MiB of 4.0 MiB  100%  102.4 KiB/s  0 s left"},
      {0, 0, 1, 0, "0 B of 0 B"},
      // An application whose file holds more than was measured: no time left to tell.
      {2048, 1024, 2048, 0, "2.0 KiB of 1.0 KiB  200%  2.0 KiB/s"},
      // A device that looks at its lines every 50 ms: its rate, not 0 B/s,
      // and the time left at that rate.
      {40960, 307200, 1.25, 0, "40.0 KiB of 300.0 KiB  13%  1.2 B/s  59:09:52 left"},
      {40960, 307200, 12.5, 2.9, "40.0 KiB of 300.0 KiB  13%  12 B/s  5:54:59 left"},
      // Data that stands still says so, and for how long.
      {40960, 307200, 0, 7, "40.0 KiB of 300.0 KiB  13%  no data for 7 s"},
      {40960, 307200, 3.5, 65, "40.0 KiB of 300.0 KiB  13%  no data for 1:05"},
      // Nothing sent yet is no stall of the data: the transfer is starting.
      {0, 307200, 0, 20, "0 B of 300.0 KiB  0%"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describeProgress(c.sent, c.total, c.rate, c.stillSeconds), c.text);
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

// The rate is that of the last few seconds, from counts taken four times a
// second as the watch's thread takes them, or far apart as figures come from
// a slow device.
TEST(WatchRate, FollowsTheRecentPaceNotTheAverage) {
  struct Phase {
    double seconds;
    double bytesPerSecond;
  };
  struct Case {
    const char* what;
    double step;  // seconds between counts
    std::vector<Phase> phases;
    std::optional<double> rate;
    double stillSeconds;
  };
  const Case cases[] = {
      {"too soon", 0.25, {{0.25, 1000}}, std::nullopt, 0},
      {"slows down", 0.25, {{10, 10240}, {20, 1024}}, 1024, 0},
      {"speeds up", 0.25, {{20, 1024}, {6, 10240}}, 10240, 0},
      {"stalls", 0.25, {{10, 1024}, {7, 0}}, 0, 7},
      {"a byte now and then", 0.25, {{30, 1.25}}, 1.25, 0},
      // The counts of a slow device's figures, minutes apart: the rate
      // between the last two.
      {"figures far apart", 300, {{900, 3.4}}, 3.4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecentRate rate;
    double now = 1000;
    double sent = 0;
    rate.add(now, 0);
    for (const Phase& phase : c.phases) {
      for (double at = c.step; at <= phase.seconds + 1e-9; at += c.step) {
        now += c.step;
        sent += phase.bytesPerSecond * c.step;
        rate.add(now, static_cast<std::uint64_t>(std::llround(sent)));
      }
    }
    std::optional<double> measured = rate.bytesPerSecond();
    ASSERT_EQ(measured.has_value(), c.rate.has_value());
    // Whole bytes: the count of a slow device moves a byte at a time.
    if (c.rate) {
      EXPECT_NEAR(*measured, *c.rate, 0.25 + *c.rate * 0.01);
    }
    EXPECT_NEAR(rate.stillSeconds(), c.stillSeconds, 1e-6);
  }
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
  EXPECT_EQ(drawn(), "\r1 B of 4.0 MiB  0%  1.0 B/s  1165:05:03 left\033[K");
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
  EXPECT_EQ(text, "\033[7C1 B of 4.0 MiB  0%  1.0 B/s\033[K\r") << text;
  auto tiny = make(TransferWatch::Place::BesideFigures, 12);
  tiny.begins();
  fakeNow += 1;
  tiny.progress(0, 1);
  EXPECT_EQ(drawn(), "");
}

// A device that takes a byte every 0.8 s sends no figure for 13 minutes:
// every tick redraws all the same, at its rate, and says when the data
// stands still.
TEST_F(WatchTest, ASlowTransferRedrawsAtEveryTickWithoutAFigure) {
  auto watch = make(TransferWatch::Place::OwnRow);
  watch.begins();
  watch.progress(0, 1);
  std::int32_t sent = 1;
  for (int tick = 1; tick <= 40; ++tick) {
    fakeNow += TransferWatch::kRedrawSeconds;
    if (tick % 16 == 0 && tick <= 24) watch.bytesGone(++sent);
    if (tick <= 24 && tick % 3 == 0) watch.bytesGone(++sent);
    watch.tick();
  }
  std::vector<std::string> drawings = drawingsIn(drawn());
  ASSERT_EQ(drawings.size(), 40u);
  EXPECT_EQ(drawings[23], "10 B of 4.0 MiB  0%  1.6 B/s  728:10:34 left");
  EXPECT_EQ(drawings[36], "10 B of 4.0 MiB  0%  no data for 3 s");
  EXPECT_EQ(drawings[39], "10 B of 4.0 MiB  0%  no data for 4 s");
  for (const std::string& drawing : drawings) EXPECT_THAT(drawing, Not(HasSubstr(" 0 B/s")));
}

// Beside the figures the row is the live line's only while a block's
// figures stand on it: between blocks the trace has it.
TEST_F(WatchTest, BesideTheFiguresTicksDrawOnlyOnAFiguresRow) {
  auto watch = make(TransferWatch::Place::BesideFigures);
  watch.begins();
  auto ticked = [&] {
    fakeNow += TransferWatch::kRedrawSeconds;
    watch.tick();
    return drawn();
  };
  EXPECT_EQ(ticked(), "") << "before the first figure";
  watch.progress(0, 1);
  EXPECT_THAT(ticked(), HasSubstr("\033[7C1 B of 4.0 MiB"));
  watch.blockEnds(65530);
  EXPECT_EQ(drawn(), "\033[7C\033[K\r");
  EXPECT_EQ(ticked(), "") << "between blocks";
  watch.progress(0, 1);
  EXPECT_THAT(ticked(), HasSubstr("\033[7C64.0 KiB of 4.0 MiB"));
  watch.leaveRow();
  EXPECT_EQ(drawn(), "\033[7C\033[K\r");
  EXPECT_EQ(ticked(), "") << "after the row was left to a message";
}

// The watch's own thread redraws with nothing from the sender: no figure,
// no byte, no call.
TEST(WatchThread, RedrawsOnItsOwn) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  {
    TransferWatch watch("kadrix", 4194304, ends[1], TransferWatch::Place::OwnRow, 80,
                        &monotonicSeconds, TransferWatch::Redraw::OwnThread);
    watch.begins();
    watch.progress(0, 1);
    std::string text;
    char buffer[512];
    pollfd ready{ends[0], POLLIN, 0};
    while (drawingsIn(text).size() < 3 && poll(&ready, 1, 30000) > 0) {
      ssize_t got = read(ends[0], buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ASSERT_GE(drawingsIn(text).size(), 3u) << text;
    EXPECT_EQ(drawingsIn(text).front().substr(0, 19), "1 B of 4.0 MiB  0%");
    watch.done(1);
  }
  close(ends[1]);
  std::string rest;
  char buffer[512];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
    rest.append(buffer, static_cast<std::size_t>(got));
  close(ends[0]);
  // Once done, the thread is gone: the closing line is the last thing drawn.
  std::size_t closing = rest.rfind("kadrix: sent 1 B in ");
  ASSERT_NE(closing, std::string::npos) << rest;
  EXPECT_EQ(rest.find("\033[K", closing), std::string::npos) << rest;
  EXPECT_TRUE(rest.ends_with("\n")) << rest;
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
