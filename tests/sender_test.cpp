// What kadrix and peloran do alike: the port argument, a file that cannot be
// opened, a link that cannot be had or goes silent, an interruption.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/poll.h"
#include "tests/joined_rows.h"
#include "tests/pause.h"
#include "tests/process.h"
#include "tests/senders.h"
#include "wire/wire.h"

using ::testing::HasSubstr;

namespace {

class SenderTest : public ::testing::TestWithParam<Sender> {
 protected:
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {program(GetParam().name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::string input(const TempDir& dir) const {
    writeFile(dir.path("input"), GetParam().input(10));
    return dir.path("input");
  }
};

TEST_P(SenderTest, PortArgumentCountsOnlyAsTheSecondOfTwo) {
  struct Case {
    std::vector<std::string> extra;
    const char* portLine;
  };
  const Case cases[] = {
      {{}, "Using port : 0x378\n"},
      {{"0x278"}, "Using port : 0x278\n"},
      {{"0x278", "more"}, "Using port : 0x378\n"},
      {{"0378"}, "Using port : 0x1f\n"},
      // ORVO_LINK is the link whatever the port argument says, even a port
      // device that this machine does not have.
      {{"/nonexistent-orvo/parport7"}, "Using port : 0x0\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {input(dir)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Transfer run = runTransfer(dir, command(args));
    EXPECT_EQ(run.sender.status, 0) << run.sender.err;
    EXPECT_EQ(run.sender.out.substr(0, run.sender.out.find('\n') + 1), c.portLine);
    EXPECT_EQ(run.device.status, 0) << run.device.out;
  }
}

// orvosim with a pace of its own sees the PC's lines only when it looks, as
// a device on a real cable does: every turn from a reply to the next packet
// must stay released until it has looked.
TEST_P(SenderTest, DeviceWithItsOwnPaceOnTheWire) {
  for (const char* pace : {"3", "20", "200"}) {
    SCOPED_TRACE(std::string("--pace ") + pace);
    TempDir dir;
    Transfer run =
        runTransfer(dir, command({input(dir)}), {"--pace", pace, "--save", dir.path("saved")});
    EXPECT_EQ(run.sender.status, 0) << run.sender.err;
    EXPECT_EQ(run.device.status, 0) << run.device.out;
    EXPECT_EQ(readFile(dir.path("saved")), senderObject(10));
  }
}

TEST_P(SenderTest, FileThatCannotBeOpenedGivesTheThreeLines) {
  TempDir dir;
  const std::string threeLines = std::string(GetParam().errorWord) +
                                 " : file not found !\n"
                                 "Usage : " +
                                 GetParam().usageName +
                                 " <filename> [<port>]\n"
                                 "        Default port is 0x378\n";
  writeFile(dir.path("private"), patternBytes(100));
  chmod(dir.path("").c_str(), 0755);
  chmod(dir.path("private").c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    std::string cause;  // on stderr; none for a missing file
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{dir.path("missing")}, ""},
      {{dir.path("missing"), "0x278"}, ""},
      {{dir.path("")}, "cannot open " + dir.path("") + ": Is a directory"},
  };
  // A file that is there but not this user's to read: root runs the sender
  // as nobody.
  if (geteuid() == 0)
    cases.push_back(
        {{dir.path("private")}, "cannot open " + dir.path("private") + ": Permission denied"});
  for (const Case& c : cases) {
    std::vector<std::string> argv = command(c.args);
    if (c.args.size() == 1 && c.args[0] == dir.path("private"))
      argv.insert(argv.begin(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    // The link named here does not exist: the sender must not get as far as it.
    Finished run = runProgram(argv, {"ORVO_LINK=" + dir.path("no-wire")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, threeLines);
    EXPECT_EQ(joinedRows(run.err),
              c.cause.empty() ? "" : GetParam().name + std::string(": ") + c.cause + "\n");
  }
}

// The trace or the progress lost on a full disk is no success, though the
// transfer itself goes to its end.
TEST_P(SenderTest, StandardOutputThatCannotBeWrittenFailsOnceTheTransferIsDone) {
  TempDir dir;
  std::string path = input(dir);
  Transfer run = runTransfer(
      dir, {"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", program(GetParam().name), path});
  EXPECT_EQ(run.device.status, 0) << run.device.out;
  EXPECT_EQ(run.sender.status, 1) << run.sender.err;
  // The write's own errno, not one that a later call left behind.
  const std::string says =
      GetParam().name + std::string(": cannot write to standard output: No space left on device\n");
  std::string err = joinedRows(run.sender.err);
  auto first = err.find(says);
  EXPECT_NE(first, std::string::npos) << run.sender.err;
  EXPECT_EQ(err.find(says, first + 1), std::string::npos) << "said more than once";
}

TEST_P(SenderTest, LinkThatCannotBeHadIsRefusedBeforeAnythingIsSent) {
  TempDir dir;
  std::string file = input(dir);
  writeFile(dir.path("not-a-wire"), patternBytes(4096));
  std::vector<unsigned char> olderWire(wire::kFileSize, 0);
  std::memcpy(olderWire.data(), wire::kMagic, sizeof wire::kMagic);
  olderWire[wire::kVersionOffset] = 1;
  writeFile(dir.path("older-wire"), olderWire);
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
  int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", dir.path("socket").c_str());
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::vector<std::string> env;
    const char* port;
    const char* says;
  };
  const Case cases[] = {
      {{"ORVO_LINK=" + dir.path("missing")}, "0x378", "does not exist"},
      {{"ORVO_LINK=" + dir.path("not-a-wire")}, "0x378", "is not a wire file (wrong magic)"},
      {{"ORVO_LINK=" + dir.path("older-wire")},
       "0x378",
       "is a version 1 wire, and this program needs version 3: start this kit's orvosim on it"},
      {{"ORVO_LINK=" + dir.path("missing"), "ORVO_TIMEOUT=soon"}, "0x378", "ORVO_TIMEOUT"},
      {{"ORVO_LINK=" + dir.path("fifo")}, "0x378", "is neither a wire file nor a ppdev device"},
      {{"ORVO_LINK=" + dir.path("socket")}, "0x378", "is neither a wire file nor a ppdev device"},
      // No ppdev device has this address, and direct I/O is never tried on
      // an address where no parallel port sits.
      {{}, "0x1234", "direct I/O was not tried: 0x1234 is not"},
  };
  for (const Case& c : cases) {
    Finished run = runProgram(command({file, c.port}), c.env);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_THAT(joinedRows(run.err), HasSubstr(c.says));
  }
  close(listening);
}

// How many values the PC side has written to the wire's data register.
std::uint32_t pcWrites(int wireFd) {
  std::uint32_t count = 0;
  return pread(wireFd, &count, sizeof count, wire::kPcCountOffset) == sizeof count ? count : 0;
}

// The wire shows the sender's pause after releasing the lines, and how long
// its first wait lasts.
TEST_P(SenderTest, NoDeviceOnTheWireEndsWithinTheTimeout) {
  TempDir dir;
  std::string error;
  auto silentWire = wire::Wire::create(dir.path("wire"), error);
  ASSERT_TRUE(silentWire) << error;
  int wireFd = open(dir.path("wire").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(wireFd, 0);
  Process sender(command({input(dir)}), {"ORVO_LINK=" + dir.path("wire"), "ORVO_TIMEOUT=1"});
  // When the PC's first three values reach the wire: the release, the first
  // bit, and the release once the wait has given up.
  double seen[3] = {};
  pollUntil(
      [&] {
        std::uint32_t writes = pcWrites(wireFd);
        double now = monotonicSeconds();
        for (std::uint32_t k = 0; k < writes && k < 3; ++k)
          if (seen[k] == 0) seen[k] = now;
        return writes >= 3;
      },
      30);
  Finished run = sender.finish();
  // Not before: closing any descriptor of the wire drops this process's hold on it.
  close(wireFd);
  EXPECT_EQ(int(silentWire->peer()), wire::kReleased);
  EXPECT_EQ(int(silentWire->peer()), lines::kPullZeroBitLine) << "the first bit of machine ID 0x00";
  EXPECT_EQ(int(silentWire->peer()), wire::kReleased);
  ASSERT_TRUE(seen[0] > 0 && seen[1] > 0 && seen[2] > 0) << run.err;
  double pause = GetParam().pauseSeconds;
  EXPECT_GE(seen[1] - seen[0], 0.8 * pause) << "the pause after releasing the lines";
  EXPECT_LT(seen[1] - seen[0], pause + 0.25) << "the pause after releasing the lines";
  // Each time is when this process saw the write, late by as long as it was
  // kept from running: an interval can read short by that much.
  EXPECT_GE(seen[2] - seen[1], 0.9) << "the wait for the first answer";
  EXPECT_LT(seen[2] - seen[1], 1.6) << "the wait for the first answer";
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(joinedRows(run.err), HasSubstr("no answer from the device to the ready check"));
  EXPECT_THAT(joinedRows(run.err),
              HasSubstr("process " + std::to_string(getpid()) + " holds " + dir.path("wire") +
                        " as its device but does not answer"));
  EXPECT_EQ(latestDrive(*silentWire), wire::kReleased) << "the lines are left released";
}

TEST_P(SenderTest, InterruptedSenderReleasesTheLinesAndEndsBySignal) {
  for (int signal : {SIGINT, SIGTERM}) {
    TempDir dir;
    std::string error;
    auto silentWire = wire::Wire::create(dir.path("wire"), error);
    ASSERT_TRUE(silentWire) << error;
    Process sender(command({input(dir)}), {"ORVO_LINK=" + dir.path("wire"), "ORVO_TIMEOUT=0"});
    ASSERT_EQ(sender.readLine(), "Using port : 0x378\n");
    // Wait for the first bit of the ready check to be on the lines.
    ASSERT_TRUE(awaitPull(*silentWire));
    sender.signal(signal);
    Finished interrupted = sender.finish();
    EXPECT_EQ(interrupted.status, 128 + signal);
    EXPECT_EQ(latestDrive(*silentWire), wire::kReleased) << "the lines are left released";
  }
}

// An ending signal releases the lines before it writes anything: a terminal
// that holds its output back (XOFF) holds the closing line, not the lines.
TEST_P(SenderTest, InterruptedSenderReleasesTheLinesBeforeItsTerminalTakesTheLastLine) {
  TempDir dir;
  std::string error;
  auto silentWire = wire::Wire::create(dir.path("wire"), error);
  ASSERT_TRUE(silentWire) << error;
  Process sender(command({input(dir)}), {"ORVO_LINK=" + dir.path("wire"), "ORVO_TIMEOUT=0"},
                 {.terminal = Terminal::Stderr});
  ASSERT_TRUE(awaitPull(*silentWire));
  sender.holdTerminalOutput(true);
  sender.signal(SIGINT);
  EXPECT_TRUE(pollUntil([&] { return latestDrive(*silentWire) == wire::kReleased; }, 20))
      << "a line is left asserted while the terminal holds the output";
  sender.holdTerminalOutput(false);
  Finished interrupted = sender.finish();
  EXPECT_EQ(interrupted.status, 128 + SIGINT) << interrupted.err;
  EXPECT_THAT(joinedRows(interrupted.err), HasSubstr("; the device holds an incomplete image\n"));
}

// Once the transfer is done the link is gone, and so is what its release
// needs: a signal then just ends the sender.  The input is closed after
// the link.
TEST_P(SenderTest, ASignalOnceTheTransferIsDoneEndsTheSenderBySignal) {
  TempDir dir;
  Process device({program("orvosim"), dir.path("wire")});
  ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
  std::vector<std::string> env = pauseAt("fclose 1");
  env.push_back("ORVO_LINK=" + dir.path("wire"));
  Process sender(command({input(dir)}), env);
  ASSERT_TRUE(waitForPause(sender));
  Finished played = device.finish();
  EXPECT_EQ(played.status, 0) << "the transfer is done before the input is closed\n" << played.out;
  sender.signal(SIGINT);
  Finished interrupted = sender.finish();
  EXPECT_EQ(interrupted.status, 128 + SIGINT) << interrupted.err;
}

// A read that fails once the first block has gone out: the block is not
// sent, the transfer stops there, and the status is the input's.
TEST_P(SenderTest, AReadThatFailsMidTransferEndsWithStatusOne) {
  TempDir dir;
  writeFile(dir.path("input"), GetParam().input(100000));
  Transfer run = runTransfer(dir, command({dir.path("input")}), {"--timeout", "1"},
                             failAt(GetParam().secondBlockRead));
  EXPECT_EQ(run.sender.status, 1) << run.sender.err;
  EXPECT_THAT(joinedRows(run.sender.err),
              HasSubstr("cannot read " + dir.path("input") +
                        ": Input/output error; the transfer is incomplete"));
  EXPECT_THAT(run.device.out, HasSubstr("1 block, "));
  EXPECT_EQ(run.device.status, 1) << run.device.out;
}

INSTANTIATE_TEST_SUITE_P(BothSenders, SenderTest, ::testing::ValuesIn(kSenders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
