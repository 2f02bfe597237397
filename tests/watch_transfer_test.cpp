// The senders watched on a terminal: the live display and the closing line
// are on stderr, and stdout carries what it carries to a pipe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "tests/live_line.h"
#include "tests/named_link.h"
#include "tests/process.h"
#include "tests/senders.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

// Long enough to be interrupted after its first block.
constexpr std::size_t kObjectSize = 200 * 1024;
// The transfers watched whole are small, so that they stay quick on a busy
// machine, where the link may move only a few KB a second.  The device
// stops answering for a while after the first KiB, so that the figures
// that follow come after the first redraw is due.
constexpr std::size_t kWholeSize = 3 * 1024;
const std::vector<std::string> kPauseBeforeRedraw = {"--stall", "byte:1500,0.5"};

// The terminal's text without the drawings made beside the figures: each
// starts past the figure's columns and goes back to column 1.
std::string withoutDrawings(const std::string& text) {
  std::string seen;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t drawing = text.find("\x1b[7C", at);
    std::size_t end = drawing == std::string::npos ? drawing : text.find('\r', drawing);
    if (end == std::string::npos || text.find('\n', drawing) < end) {
      seen += text.substr(at);
      break;
    }
    seen += text.substr(at, drawing - at);
    at = end + 1;
  }
  return seen;
}

std::string lastLine(const std::string& text) {
  std::size_t end = text.size() - (text.ends_with("\n") ? 1 : 0);
  std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos ? 0 : start + 1);
}

TEST(WatchedTransfer, StdoutStaysAsOnAPipeAndStderrClosesWithASummary) {
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    TempDir dir;
    writeFile(dir.path("input"), sender.input(kWholeSize));
    std::vector<std::string> argv = {program(sender.name), dir.path("input")};
    Transfer plain = runTransfer(dir, argv, kPauseBeforeRedraw);
    ASSERT_EQ(plain.sender.status, 0) << plain.sender.err;
    // The one line on stderr of a transfer on a wire: it says what is used
    // instead of the port of the port line.
    const std::string linkLine = std::string(sender.name) + ": ORVO_LINK: the virtual link " +
                                 dir.path("wire") + ", not the port 0x378\n";
    ASSERT_EQ(joinedNamedLink(plain.sender.err, dir.path("wire")), linkLine);
    const std::string summary = std::string(sender.name) + ": sent 3.0 KiB (3072 bytes) in ";

    Transfer apart = runTransfer(dir, argv, kPauseBeforeRedraw, {}, Terminal::Stderr);
    EXPECT_EQ(apart.sender.status, 0) << apart.sender.err;
    EXPECT_EQ(apart.sender.out, plain.sender.out);
    EXPECT_THAT(apart.sender.err, HasSubstr(" of 3.0 KiB  "));
    EXPECT_THAT(lastLine(apart.sender.err), HasSubstr(summary)) << apart.sender.err;

    // A terminal that cannot take the codes, or one of no known kind, gets
    // none: stderr as on a pipe.
    for (const char* term : {"TERM=dumb", "TERM="}) {
      Transfer dumb = runTransfer(dir, argv, kPauseBeforeRedraw, {term}, Terminal::Stderr);
      EXPECT_EQ(dumb.sender.status, 0) << term << dumb.sender.err;
      EXPECT_EQ(joinedNamedLink(dumb.sender.err, dir.path("wire")), linkLine) << term;
    }

    // One terminal for both: the figures and the trace as on a pipe, the
    // trace's open row ended, then the summary.
    Transfer shared = runTransfer(dir, argv, kPauseBeforeRedraw, {}, Terminal::StdoutAndStderr);
    EXPECT_EQ(shared.sender.status, 0) << shared.sender.out;
    EXPECT_THAT(shared.sender.out, HasSubstr("\x1b[7C"));
    std::string seen = withoutDrawings(shared.sender.out);
    std::string trace = plain.sender.out + (plain.sender.out.ends_with("\n") ? "" : "\n");
    trace.insert(trace.find('\n') + 1, plain.sender.err);
    ASSERT_GT(seen.size(), trace.size()) << seen;
    EXPECT_EQ(seen.substr(0, trace.size()), trace);
    EXPECT_THAT(seen.substr(trace.size()), HasSubstr(summary)) << seen;
    EXPECT_THAT(seen, EndsWith("/s\n"));
  }
}

TEST(WatchedTransfer, AFailureSaysHowMuchWentOver) {
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    TempDir dir;
    writeFile(dir.path("input"), sender.input(kWholeSize));
    Transfer run = runTransfer(dir, {program(sender.name), dir.path("input")},
                               {"--vanish", "byte:2000"}, {"ORVO_TIMEOUT=1"}, Terminal::Stderr);
    EXPECT_EQ(run.sender.status, 2) << run.sender.err;
    EXPECT_THAT(run.sender.err, HasSubstr(std::string("\n") + sender.name +
                                          ": no answer from the device to the data packet"));
    std::string closing = lastLine(run.sender.err);
    EXPECT_THAT(closing, HasSubstr(" of 3 KiB went over ("));
    EXPECT_THAT(closing, EndsWith("; the device holds an incomplete image\n"));
  }
}

// A device gone mid-block lets no figure come: the line moves on all the
// same, its rate falling, until the sender gives up.
TEST(WatchedTransfer, TheLineOfAStalledDeviceMovesOn) {
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    TempDir dir;
    writeFile(dir.path("input"), sender.input(kWholeSize));
    Transfer run = runTransfer(dir, {program(sender.name), dir.path("input")},
                               {"--vanish", "byte:1500"}, {"ORVO_TIMEOUT=2"}, Terminal::Stderr);
    EXPECT_EQ(run.sender.status, 2) << run.sender.err;
    std::vector<std::string> drawings = drawingsIn(run.sender.err);
    std::set<std::string> distinct(drawings.begin(), drawings.end());
    EXPECT_GE(distinct.size(), 3u) << run.sender.err;
    EXPECT_THAT(lastLine(run.sender.err), HasSubstr(" of 3 KiB went over ("));
  }
}

TEST(WatchedTransfer, AnInterruptSaysHowMuchWentOver) {
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.name);
    TempDir dir;
    writeFile(dir.path("input"), sender.input(kObjectSize));
    Process device({program("orvosim"), dir.path("wire")});
    ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
    Process run({program(sender.name), dir.path("input")}, {"ORVO_LINK=" + dir.path("wire")},
                {.terminal = Terminal::Stderr});
    // The first block has gone over once its row of figures has ended.
    std::string line;
    while (!(line = run.readLine()).empty() && line.find("/64") == std::string::npos) {
    }
    ASSERT_THAT(line, HasSubstr("/64"));
    run.signal(SIGINT);
    Finished ended = run.finish();
    EXPECT_EQ(ended.status, 128 + SIGINT) << ended.err;
    std::string closing = lastLine(ended.err);
    EXPECT_THAT(closing, HasSubstr(std::string(sender.name) + ": "));
    EXPECT_THAT(closing, HasSubstr(" of 200 KiB went over ("));
    EXPECT_THAT(closing, EndsWith("; the device holds an incomplete image\n"));
    device.signal(SIGTERM);
    device.finish();
  }
}

}  // namespace
