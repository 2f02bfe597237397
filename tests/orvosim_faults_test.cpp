// orvosim on every way out, and a device that misbehaves on purpose: each
// fault against each sender.  Against a fault, a sender ends within its
// time-out with status 2 and names the exchange, or, where the fault is one
// the protocol cannot see, completes; the lines are released either way, and
// orvosim says what it did.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <tuple>

#include "common/clock.h"
#include "common/poll.h"
#include "tests/device_faults.h"
#include "tests/joined_rows.h"
#include "tests/pause.h"
#include "tests/process.h"
#include "tests/senders.h"
#include "wire/wire.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The PC's drive as it was last published on the wire open as fd.
std::uint8_t lastPcDrive(int fd) {
  unsigned char map[wire::kFileSize] = {};
  if (pread(fd, map, sizeof map, 0) != static_cast<ssize_t>(sizeof map)) return 0;
  std::uint32_t count = 0;
  std::memcpy(&count, map + wire::kPcCountOffset, sizeof count);
  return count == 0 ? wire::kReleased : map[wire::kPcRingOffset + (count - 1) % wire::kRingSize];
}

struct FaultRun {
  Finished sender;
  Finished device;
  std::uint8_t pcDriveAtEnd = 0;
  bool wireGone = false;
};

// Starts orvosim (deviceArgv, the wire last) and the sender on its wire.
// When the device is not expected to end by itself, the test ends it with
// SIGTERM once the sender is done.
FaultRun runFaulty(const std::vector<std::string>& deviceArgv, const std::string& wirePath,
                   const std::vector<std::string>& senderArgv, bool deviceEndsItself,
                   const std::vector<std::string>& senderEnv = {"ORVO_TIMEOUT=1"},
                   const Start& deviceStart = {}) {
  FaultRun run;
  Process device(deviceArgv, {}, deviceStart);
  std::string ready = device.readLine();
  if (ready.find("waiting for a sender") == std::string::npos) {
    run.device = device.finish();
    run.device.out = ready + run.device.out;
    return run;
  }
  int fd = open(wirePath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::string> env = {"ORVO_LINK=" + wirePath};
  env.insert(env.end(), senderEnv.begin(), senderEnv.end());
  run.sender = runProgram(senderArgv, env);
  run.pcDriveAtEnd = lastPcDrive(fd);
  close(fd);
  if (!deviceEndsItself) device.signal(SIGTERM);
  run.device = device.finish();
  run.device.out = ready + run.device.out;
  run.wireGone = !fileExists(wirePath);
  return run;
}

class OrvosimEnds : public ::testing::TestWithParam<Sender> {};

// A zero-length data packet whose first two bytes are 0 is taken as empty
// once the sender has paused for --grace milliseconds (at once with 0), and
// no wait is longer than --timeout.  A grace read as seconds would outlast
// the sender's own wait for the reply.
TEST_P(OrvosimEnds, AnEmptyBlockAfterItsGrace) {
  struct Case {
    std::vector<std::string> options;
    double atLeast = 0;  // seconds the device takes, the grace at least
  };
  const Case cases[] = {{{"--grace", "0", "--timeout", "5"}},
                        {{"--grace", "300", "--timeout", "30"}, 0.3},
                        {{"--grace", "600000", "--timeout", "2"}, 2}};
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir.path("input"), GetParam().input(0));
    std::vector<std::string> device = {program("orvosim")};
    device.insert(device.end(), c.options.begin(), c.options.end());
    device.push_back(dir.path("wire"));
    FaultRun run =
        runFaulty(device, dir.path("wire"), {program(GetParam().name), dir.path("input")}, true,
                  {"ORVO_TIMEOUT=10"});
    EXPECT_EQ(run.sender.status, 0) << c.options[1] << "\n" << run.sender.err;
    EXPECT_EQ(run.device.status, 0) << c.options[1] << "\n" << run.device.out << run.device.err;
    EXPECT_THAT(run.device.out, HasSubstr("1 block, 0 bytes received"));
    EXPECT_GE(run.device.seconds, c.atLeast) << c.options[1];
  }
}

INSTANTIATE_TEST_SUITE_P(BothSenders, OrvosimEnds, ::testing::ValuesIn(kSenders),
                         [](const auto& info) { return std::string(info.param.name); });

// A save whose writes fail (here a file-size limit, as a full disk would)
// leaves the earlier file at the save path as it was, or none where there
// was none, and no claim.  64 blocks of 512 bytes leave room for the wire,
// not for the object; one just past the limit fails only when the close
// writes its buffered tail.  A test for each sender and size, so that each
// has its bound to itself on a busy machine.
class OrvosimFailedSave : public ::testing::TestWithParam<std::tuple<Sender, std::size_t>> {};

TEST_P(OrvosimFailedSave, LeavesNothing) {
  const auto& [sender, size] = GetParam();
  const std::vector<unsigned char> earlier = {'o', 'l', 'd'};
  for (bool hadEarlier : {true, false}) {
    SCOPED_TRACE(hadEarlier ? "over an earlier file" : "no earlier file");
    TempDir dir;
    writeFile(dir.path("input"), sender.input(size));
    if (hadEarlier) writeFile(dir.path("saved"), earlier);
    FaultRun run = runFaulty({program("orvosim"), "--save", dir.path("saved"), dir.path("wire")},
                             dir.path("wire"), {program(sender.name), dir.path("input")}, true,
                             {"ORVO_TIMEOUT=10"}, {.fileSizeLimit = 64 * 512});
    EXPECT_EQ(run.sender.status, 0) << run.sender.err;
    EXPECT_EQ(run.device.status, 2) << run.device.out << run.device.err;
    EXPECT_THAT(run.device.out, Not(HasSubstr("saved to")));
    EXPECT_THAT(run.device.out,
                HasSubstr("cannot save to " + dir.path("saved") + ": File too large"));
    // A limit, not a full disk: no point in freeing space.
    EXPECT_THAT(run.device.out, HasSubstr("raise the file-size limit (ulimit -f)"));
    EXPECT_THAT(run.device.out, Not(HasSubstr("free some space")));
    if (hadEarlier)
      EXPECT_EQ(readFile(dir.path("saved")), earlier);
    else
      EXPECT_FALSE(fileExists(dir.path("saved")));
    EXPECT_EQ(directoryEntries(dir.path("")).size(), hadEarlier ? 2u : 1u)
        << "only the input and the earlier file remain";
  }
}

INSTANTIATE_TEST_SUITE_P(BothSenders, OrvosimFailedSave,
                         ::testing::Combine(::testing::ValuesIn(kSenders),
                                            ::testing::Values(std::size_t{40000},
                                                              std::size_t{64 * 512 + 100})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "Bytes";
                         });

class DeviceFaults : public ::testing::TestWithParam<Sender> {};

TEST_P(DeviceFaults, EachFault) {
  const Sender& sender = GetParam();
  for (const InjectedFault& fault : kFaults) {
    const Outcome& expected = fault.outcomes[sender.index];
    TempDir dir;
    writeFile(dir.path("input"), sender.input(10));
    FaultRun run = runFaulty(
        {program("orvosim"), "--timeout", "10", fault.option, expected.value, dir.path("wire")},
        dir.path("wire"), {program(sender.name), dir.path("input")},
        fault.deviceStatus != kEndedByTest);
    const Finished& ended = run.device;

    SCOPED_TRACE(std::string(fault.what) + " (" + fault.option + " " + expected.value + ")\n" +
                 "sender:\n" + run.sender.err + "orvosim:\n" + ended.out + ended.err);
    if (expected.exchange != nullptr) {
      EXPECT_EQ(run.sender.status, 2);
      EXPECT_THAT(joinedRows(run.sender.err),
                  HasSubstr(std::string("no answer from the device to the ") + expected.exchange +
                            " within 1 s"));
    } else {
      EXPECT_EQ(run.sender.status, 0);
    }
    EXPECT_EQ(run.pcDriveAtEnd, wire::kReleased) << "the sender leaves the lines released";
    EXPECT_THAT(ended.out, HasSubstr(std::string("orvosim: fault: ") + fault.says));
    if (fault.deviceStatus == kEndedByTest)
      EXPECT_EQ(ended.status, 128 + SIGTERM) << "orvosim was still there";
    else
      EXPECT_EQ(ended.status, fault.deviceStatus);
    EXPECT_TRUE(run.wireGone);
  }
}

INSTANTIATE_TEST_SUITE_P(BothSenders, DeviceFaults, ::testing::ValuesIn(kSenders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OrvosimSignals, InterruptionRemovesTheWireAndTheTemporarySave) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    Process device({program("orvosim"), "--save", dir.path("saved"), dir.path("wire")});
    ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
    device.signal(signal);
    Finished ended = device.finish();
    EXPECT_EQ(ended.status, 128 + signal) << strsignal(signal);
    EXPECT_TRUE(directoryEntries(dir.path("")).empty())
        << strsignal(signal) << ": left " << directoryEntries(dir.path("")).front();
  }
}

// An ending signal mid-transfer says what had arrived of which object, and
// that nothing was saved, within 80 columns; an earlier save file stays.
TEST(OrvosimSignals, AnEndMidTransferSaysWhatArrived) {
  struct Case {
    const char* what;
    SenderIndex sender;
    int signal;
    const char* stallAt;
    const char* save;  // null: no --save
    bool earlier;      // a file is at the save path already
    const char* says;  // @save stands for the save's path
  };
  // A path that takes a row of its own.
  const std::string longName(40, 'n');
  const Case cases[] = {
      {"an image, no --save", Kadrix, SIGINT, "byte:2000", nullptr, false,
       "orvosim: stopped by SIGINT with 1972 of 3000 bytes of the system image received; "
       "nothing was saved (no --save)"},
      {"an application, a new save", Peloran, SIGTERM, "byte:2000", "saved", false,
       "orvosim: stopped by SIGTERM with 1965 of 3000 bytes of the application \"APP\" "
       "received; nothing was saved to @save"},
      {"over an earlier file", Kadrix, SIGHUP, "byte:2000", "saved", true,
       "orvosim: stopped by SIGHUP with 1972 of 3000 bytes of the system image received; "
       "nothing was saved to @save, which is as it was"},
      {"a long save path", Kadrix, SIGINT, "byte:40", longName.c_str(), true,
       "orvosim: stopped by SIGINT with 12 of 3000 bytes of the system image received; "
       "nothing was saved to @save, which is as it was"},
      {"before the send request", Peloran, SIGINT, "byte:6", "saved", false,
       "orvosim: stopped by SIGINT before the sender announced its object; nothing was "
       "saved to @save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Sender& sender = kSenders[c.sender];
    TempDir dir;
    writeFile(dir.path("input"), sender.input(3000));
    const std::vector<unsigned char> earlier = {'o', 'l', 'd'};
    std::vector<std::string> argv = {program("orvosim"), "--stall", std::string(c.stallAt) + ",0"};
    std::string savePath = c.save != nullptr ? dir.path(c.save) : "";
    if (c.save != nullptr) {
      argv.insert(argv.end(), {"--save", savePath});
      if (c.earlier) writeFile(savePath, earlier);
    }
    argv.push_back(dir.path("wire"));
    Process device(argv);
    ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
    Process run({program(sender.name), dir.path("input")},
                {"ORVO_LINK=" + dir.path("wire"), "ORVO_TIMEOUT=5"});
    ASSERT_THAT(device.readLine(), HasSubstr("orvosim: fault: stalls for good"));
    device.signal(c.signal);
    Finished ended = device.finish();
    EXPECT_EQ(ended.status, 128 + c.signal) << ended.err;
    std::string says = c.says;
    if (std::size_t at = says.find("@save"); at != std::string::npos) says.replace(at, 5, savePath);
    EXPECT_EQ(joinedRows(ended.err), says + "\n") << ended.err;
    if (c.earlier) {
      EXPECT_EQ(readFile(savePath), earlier);
    } else if (c.save != nullptr) {
      EXPECT_FALSE(fileExists(savePath));
    }
    // The sender waits on a device that is gone: it has nothing more to show.
    run.signal(SIGTERM);
    run.finish();
  }
}

// The device holds both lines from the start when it is interrupted: it
// lets go as it ends.
TEST(OrvosimSignals, InterruptionReleasesTheDevicesLines) {
  TempDir dir;
  writeFile(dir.path("input"), patternBytes(10));
  Process device({program("orvosim"), "--stuck-line", "byte:0,both", dir.path("wire")});
  ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
  Diagnosis error;
  auto pcSide = wire::Wire::attach(dir.path("wire"), error);
  ASSERT_TRUE(pcSide) << error.line();
  ASSERT_THAT(device.readLine(), HasSubstr("holds both lines asserted"));
  device.signal(SIGTERM);
  EXPECT_EQ(device.finish().status, 128 + SIGTERM);
  EXPECT_EQ(latestDrive(*pcSide), wire::kReleased);
  EXPECT_FALSE(fileExists(dir.path("wire")));
}

TEST(OrvosimArguments, RefusedWithTheUsageAndNoFileMade) {
  const std::vector<std::vector<std::string>> commandLines = {
      {"-h"}, {"-wire"},     {"--bogus", "wire"}, {"wire", "--bogus"}, {"wire", "other"},
      {},     {"--timeout"}, {"--save", "saved"},
  };
  for (const auto& args : commandLines) {
    TempDir dir;
    std::vector<std::string> argv = {program("orvosim")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string shown = ::testing::PrintToString(args);
    Finished run = runProgram(argv, {}, 120, {.directory = dir.path("")});
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_THAT(run.err, HasSubstr("Usage : orvosim")) << shown << "\n" << run.err;
    EXPECT_TRUE(directoryEntries(dir.path("")).empty())
        << shown << ": made " << directoryEntries(dir.path("")).front();
  }
}

TEST(OrvosimArguments, ASavePathThatIsADirectoryIsRefusedBeforeTheTransfer) {
  TempDir dir;
  mkdir(dir.path("folder").c_str(), 0755);
  Finished run = runProgram({program("orvosim"), "--save", dir.path("folder"), dir.path("wire")});
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_THAT(joinedRows(run.err), HasSubstr("names a directory"));
  EXPECT_FALSE(fileExists(dir.path("wire"))) << "no wire is made";
  EXPECT_EQ(directoryEntries(dir.path("folder")).size(), 0u);
}

// The wire is renamed into place: over anything but a wire left behind by a
// killed orvosim, that would destroy someone's file.
TEST(OrvosimArguments, AWirePathThatHoldsAnotherFileIsLeftAlone) {
  TempDir dir;
  const auto notes = patternBytes(wire::kFileSize);
  writeFile(dir.path("notes"), notes);
  mkdir(dir.path("folder").c_str(), 0755);
  ASSERT_EQ(symlink(dir.path("notes").c_str(), dir.path("link").c_str()), 0);
  for (const char* name : {"notes", "folder", "link"}) {
    Finished run = runProgram({program("orvosim"), "--timeout", "1", dir.path(name)});
    EXPECT_EQ(run.status, 2) << name << ": " << run.out << run.err;
    EXPECT_THAT(joinedRows(run.err), HasSubstr("is not a wire file")) << name << ": " << run.err;
  }
  EXPECT_EQ(readFile(dir.path("notes")), notes);
  struct stat info {};
  ASSERT_EQ(lstat(dir.path("link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(directoryEntries(dir.path("")).size(), 3u);

  // A wire that a killed orvosim left is taken over.
  std::string error;
  ASSERT_TRUE(wire::Wire::create(dir.path("stale"), error)) << error;
  Process device({program("orvosim"), dir.path("stale")});
  ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
  device.signal(SIGTERM);
  EXPECT_EQ(device.finish().status, 128 + SIGTERM);
}

TEST(OrvosimArguments, FaultOptionsThatCannotBeRead) {
  const std::vector<std::vector<std::string>> options = {
      {"--stall", "packet"},
      {"--stall", "packet:-1"},
      {"--stall", "page:3"},
      {"--stall", "packet:3,soon"},
      {"--slow-bits", "byte:0"},
      {"--vanish", "byte:3,2"},
      {"--stuck-line", "byte:3"},
      {"--stuck-line", "byte:3,up"},
      {"--reply-length", "packet:1,65"},
      {"--noise", "byte:0,x"},
      {"--stall", "packet:0x10"},
      {"--stall", "packet:3,1e2"},
      {"--slow-bits", "byte:0,0x10"},
      {"--reply-length", "packet:1, 7"},
      {"--noise", "byte:0,-1"},
  };
  for (const auto& option : options) {
    TempDir dir;
    Finished run = runProgram({program("orvosim"), option[0], option[1], dir.path("wire")});
    EXPECT_EQ(run.status, 2) << option[0] << " " << option[1];
    EXPECT_THAT(joinedRows(run.err),
                HasSubstr(option[0] + " " + option[1] + ": " + option[0] + " takes"));
    EXPECT_FALSE(fileExists(dir.path("wire")));
  }
}

// Each option's range, at its ends: the last value in it is taken (orvosim
// then waits for a sender), the first beyond it refused with the reason.
TEST(OrvosimArguments, EachRangeEndsWhereItSays) {
  struct Case {
    std::vector<std::string> option;
    const char* refusal;  // null: taken
  };
  const Case cases[] = {
      {{"--pace", "50000"}, nullptr},
      {{"--pace", "50000.1"}, "--pace 50000.1: give a number of MICROSECONDS from 0 to 50000"},
      {{"--reply-length", "packet:1,64"}, nullptr},
      {{"--reply4", "00:56 00:00"}, nullptr},
      {{"--reply4", "0056000000"}, "--reply4 takes 4 bytes in hexadecimal"},
      {{"--reply4", "005600"}, "--reply4 takes 4 bytes in hexadecimal"},
      {{"--reply4", "0056000g"}, "--reply4 takes 4 bytes in hexadecimal"},
      {{"--reply8", "0056000000560000"}, nullptr},
      {{"--reply8", "005600000056000000"}, "--reply8 takes 8 bytes in hexadecimal"},
      {{"--reply8", "00560000005600"}, "--reply8 takes 8 bytes in hexadecimal"},
      {{"--noise", "byte:0,4294967295"}, nullptr},
      {{"--noise", "byte:0,4294967296"}, "--noise byte:0,4294967296: --noise takes AT[,SEED]"},
      {{"--timeout", "999999999.5"}, nullptr},
      {{"--timeout", "1000000000"}, "--timeout 1000000000: give a number of SECONDS"},
      {{"--grace", "999999999"}, nullptr},
      {{"--grace", "1000000000"}, "--grace 1000000000: give a number of MILLISECONDS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option[0] + " " + c.option[1]);
    TempDir dir;
    Finished run = runProgram(
        {program("orvosim"), "--first-wait", "0.05", c.option[0], c.option[1], dir.path("wire")});
    if (c.refusal == nullptr) {
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_THAT(run.out, HasSubstr("violation: no sender came within 0.05 s"));
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.status, 2) << run.out << run.err;
      EXPECT_THAT(joinedRows(run.err), HasSubstr(std::string("orvosim: ") + c.refusal));
      EXPECT_FALSE(fileExists(dir.path("wire")));
    }
  }
}

// strtod took hexadecimal, blanks and exponents, and a value it could not
// read at all gave only the usage.
TEST(OrvosimArguments, ANumberThatIsNotPlainDecimalIsNamed) {
  for (const char* option : {"--timeout", "--first-wait", "--grace"}) {
    for (const char* value : {"abc", "0x10", " 7", "1e2", "-1", "inf", ""}) {
      SCOPED_TRACE(std::string(option) + " '" + value + "'");
      TempDir dir;
      Finished run = runProgram({program("orvosim"), option, value, dir.path("wire")});
      EXPECT_EQ(run.status, 2);
      EXPECT_THAT(joinedRows(run.err), HasSubstr(std::string("orvosim: ") + option + " " + value +
                                                 ": give a number of"));
      EXPECT_FALSE(fileExists(dir.path("wire")));
    }
  }
}

TEST(OrvosimFirstWait, BoundedItSaysNoSenderCame) {
  TempDir dir;
  Finished run = runProgram({program("orvosim"), "--first-wait", "0.3", dir.path("wire")});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.out,
              HasSubstr("waiting for a sender on " + dir.path("wire") + "; Ctrl-C to stop"));
  EXPECT_THAT(run.out, HasSubstr("violation: no sender came within 0.3 s"));
  EXPECT_THAT(run.out, Not(HasSubstr("the sender stopped")));
  EXPECT_FALSE(fileExists(dir.path("wire")));
}

// Each refusal names the real cause and the remedy, before a wire is made.
TEST(OrvosimArguments, ARefusalSaysTheRealCause) {
  TempDir dir;
  ASSERT_EQ(symlink(dir.path("missing/save").c_str(), dir.path("dangling").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"--pace", "60000"}, "--pace 60000: give a number of MICROSECONDS from 0 to 50000"},
      {{"--timeout", "1000000000"}, "--timeout 1000000000: give a number of SECONDS below"},
      {{"--keep-invalid"}, "--keep-invalid keeps what arrived in the --save file: give --save"},
      {{"--save", dir.path("dangling")},
       "cannot save to " + dir.path("dangling") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv = {program("orvosim")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(dir.path("wire"));
    Finished run = runProgram(argv);
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(joinedRows(run.err), HasSubstr("orvosim: " + c.says));
    EXPECT_THAT(run.out, Not(HasSubstr("waiting for a sender")));
    EXPECT_FALSE(fileExists(dir.path("wire")));
  }
}

// A stall due from the start strikes once a sender has come: until then
// the first wait is the first wait, however long the stall.
TEST(OrvosimFirstWait, BoundsTheWaitWhenAStallIsDueFromTheStart) {
  const std::vector<std::vector<std::string>> faults = {
      {"--stall", "packet:0"}, {"--stall", "byte:0"}, {"--stall", "byte:0,30"}};
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault[0] + " " + fault[1]);
    TempDir dir;
    std::vector<std::string> argv = {program("orvosim"), "--first-wait", "0.3"};
    argv.insert(argv.end(), fault.begin(), fault.end());
    argv.push_back(dir.path("wire"));
    // Far below the 60 s of --timeout that a stall for good would last.
    Finished run = runProgram(argv, {}, 20);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("violation: no sender came within 0.3 s"));
    EXPECT_THAT(run.out, HasSubstr("never struck"));
  }
}

// The first wait is for a person: --timeout, which governs the waits once a
// transfer has begun, does not end it, nor does the minute a wait on a
// sender lasts by default.  orvosim's clock steps a minute at each reading
// here: once it has read it a thousand times it has waited far past any
// limit, and still holds the wire.
TEST(OrvosimFirstWait, UnboundedByDefaultUntilInterrupted) {
  TempDir dir;
  const std::string reads = dir.path("reads");
  Process device({program("orvosim"), "--timeout", "0.2", dir.path("wire")},
                 preloading(ORVO_CLOCK_SHIM, {"ORVO_CLOCK_STEP=60", "ORVO_CLOCK_READS=" + reads}));
  ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
  auto readsSoFar = [&] {
    std::vector<unsigned char> count = readFile(reads);
    std::uint64_t value = 0;
    if (count.size() >= sizeof value) std::memcpy(&value, count.data(), sizeof value);
    return value;
  };
  ASSERT_TRUE(pollUntil([&] { return readsSoFar() >= 1000 || !fileExists(dir.path("wire")); }, 60))
      << "orvosim read its clock " << readsSoFar() << " times";
  EXPECT_TRUE(fileExists(dir.path("wire"))) << "orvosim gave up on its first sender";
  device.signal(SIGINT);
  Finished ended = device.finish();
  EXPECT_EQ(ended.status, 128 + SIGINT) << ended.out;
  EXPECT_THAT(ended.out, Not(HasSubstr("no sender came")));
  EXPECT_FALSE(fileExists(dir.path("wire")));
}

}  // namespace
