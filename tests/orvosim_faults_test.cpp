// orvosim on every way out, and a device that misbehaves on purpose: each
// fault against each sender.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "tests/container_builder.h"
#include "tests/process.h"
#include "wire/wire.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* folder = opendir(dir.c_str())) {
    while (dirent* entry = readdir(folder))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    closedir(folder);
  }
  return names;
}

// The PC's drive as it was last published on the wire open as fd.
std::uint8_t lastPcDrive(int fd) {
  unsigned char map[wire::kFileSize] = {};
  if (pread(fd, map, sizeof map, 0) != static_cast<ssize_t>(sizeof map)) return 0;
  std::uint32_t count = 0;
  std::memcpy(&count, map + wire::kPcCountOffset, sizeof count);
  return count == 0 ? wire::kReleased : map[wire::kPcRingOffset + (count - 1) % wire::kRingSize];
}

struct Sender {
  const char* name;
  std::vector<unsigned char> (*input)(std::size_t payload);
};

void PrintTo(const Sender& sender, std::ostream* out) { *out << sender.name; }

const Sender kSenders[] = {
    {"kadrix", [](std::size_t n) { return patternBytes(n); }},
    {"peloran", [](std::size_t n) { return container({{"APP", patternBytes(n)}}); }},
};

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
                   const std::vector<std::string>& senderEnv = {"ORVO_TIMEOUT=1"}) {
  FaultRun run;
  Process device(deviceArgv);
  std::string ready = device.readLine();
  if (!contains(ready, "waiting on")) {
    run.device = device.finish();
    run.device.out = ready + run.device.out;
    return run;
  }
  int fd = open(wirePath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::string> env = {"ORVO_LINK=" + wirePath};
  env.insert(env.end(), senderEnv.begin(), senderEnv.end());
  run.sender = runProgram(senderArgv, env, 30);
  run.pcDriveAtEnd = lastPcDrive(fd);
  close(fd);
  if (!deviceEndsItself) device.signal(SIGTERM);
  run.device = device.finish(30);
  run.device.out = ready + run.device.out;
  run.wireGone = !fileExists(wirePath);
  return run;
}

class OrvosimEnds : public ::testing::TestWithParam<Sender> {};

// A zero-length data packet whose first two bytes are 0 is taken as empty at
// once with --grace 0, and no wait is longer than --timeout.
TEST_P(OrvosimEnds, EmptyBlockWithGraceZero) {
  struct Case {
    std::vector<std::string> options;
  };
  const Case cases[] = {{{"--grace", "0", "--timeout", "5"}},
                        {{"--grace", "600000", "--timeout", "2"}}};
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir.path("input"), GetParam().input(0));
    std::vector<std::string> device = {program("orvosim")};
    device.insert(device.end(), c.options.begin(), c.options.end());
    device.push_back(dir.path("wire"));
    FaultRun run = runFaulty(device, dir.path("wire"), {program(GetParam().name), dir.path("input")},
                             true, {"ORVO_TIMEOUT=10"});
    EXPECT_EQ(run.sender.status, 0) << c.options[1] << "\n" << run.sender.err;
    EXPECT_EQ(run.device.status, 0) << c.options[1] << "\n" << run.device.out << run.device.err;
    EXPECT_TRUE(contains(run.device.out, "1 blocks, 0 bytes received")) << run.device.out;
  }
}

// A save whose writes fail (here a file-size limit, as a full disk would)
// leaves the earlier file at the save path as it was, and no claim.
TEST_P(OrvosimEnds, FailedSaveLeavesNothing) {
  TempDir dir;
  writeFile(dir.path("input"), GetParam().input(100000));
  writeFile(dir.path("saved"), {'o', 'l', 'd'});
  // 64 blocks of 512 bytes: room for the wire, not for the object.
  std::string command = "ulimit -f 64; exec " + program("orvosim") + " --save " +
                        dir.path("saved") + " " + dir.path("wire");
  FaultRun run = runFaulty({"/bin/sh", "-c", command}, dir.path("wire"),
                           {program(GetParam().name), dir.path("input")}, true,
                           {"ORVO_TIMEOUT=10"});
  EXPECT_EQ(run.device.status, 2) << run.device.out << run.device.err;
  EXPECT_FALSE(contains(run.device.out, "saved to")) << run.device.out;
  EXPECT_TRUE(contains(run.device.out, "cannot save to " + dir.path("saved") + ": File too large"))
      << run.device.out;
  EXPECT_EQ(readFile(dir.path("saved")), (std::vector<unsigned char>{'o', 'l', 'd'}));
  EXPECT_EQ(entries(dir.path("")).size(), 2u) << "only the input and the earlier file remain";
}

INSTANTIATE_TEST_SUITE_P(BothSenders, OrvosimEnds, ::testing::ValuesIn(kSenders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OrvosimSignals, InterruptionRemovesTheWireAndTheTemporarySave) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    TempDir dir;
    Process device({program("orvosim"), "--save", dir.path("saved"), dir.path("wire")});
    ASSERT_TRUE(contains(device.readLine(), "waiting on"));
    device.signal(signal);
    Finished ended = device.finish();
    EXPECT_EQ(ended.status, 128 + signal) << strsignal(signal);
    EXPECT_TRUE(entries(dir.path("")).empty())
        << strsignal(signal) << ": left " << entries(dir.path("")).front();
  }
}

// The device holds a line when it is interrupted: it lets go as it ends.
TEST(OrvosimSignals, InterruptionReleasesTheDevicesLines) {
  TempDir dir;
  writeFile(dir.path("input"), patternBytes(10));
  Process device({program("orvosim"), "--stuck-line", "byte:0,both", dir.path("wire")});
  ASSERT_TRUE(contains(device.readLine(), "waiting on"));
  std::string error;
  auto pcSide = wire::Wire::attach(dir.path("wire"), error);
  ASSERT_TRUE(pcSide) << error;
  pcSide->drive(lines::kPullOneBitLine);  // the first bit: the device answers with its fault
  ASSERT_TRUE(contains(device.readLine(), "holds both lines asserted"));
  device.signal(SIGTERM);
  EXPECT_EQ(device.finish().status, 128 + SIGTERM);
  EXPECT_EQ(latestDrive(*pcSide), wire::kReleased);
  EXPECT_FALSE(fileExists(dir.path("wire")));
}

TEST(OrvosimArguments, RefusedWithTheUsageAndNoFileMade) {
  const std::vector<std::vector<std::string>> commandLines = {
      {"-h"},
      {"-wire"},
      {"--bogus", "wire"},
      {"wire", "--bogus"},
      {"wire", "other"},
      {},
      {"--timeout"},
      {"--save", "saved"},
  };
  for (const auto& args : commandLines) {
    TempDir dir;
    std::string command = "cd " + dir.path("") + " && exec " + program("orvosim");
    for (const auto& arg : args) command += " '" + arg + "'";
    Finished run = runProgram({"/bin/sh", "-c", command});
    EXPECT_EQ(run.status, 2) << command;
    EXPECT_TRUE(contains(run.err, "Usage : orvosim")) << command << "\n" << run.err;
    EXPECT_TRUE(entries(dir.path("")).empty()) << command << ": made " << entries(dir.path("")).front();
  }
}

TEST(OrvosimArguments, FaultOptionsThatCannotBeRead) {
  const std::vector<std::vector<std::string>> options = {
      {"--stall", "packet"},       {"--stall", "packet:-1"},    {"--stall", "page:3"},
      {"--stall", "packet:3,soon"}, {"--slow-bits", "byte:0"},  {"--vanish", "byte:3,2"},
      {"--stuck-line", "byte:3"},  {"--stuck-line", "byte:3,up"}, {"--reply-length", "packet:1,65"},
      {"--noise", "byte:0,x"},     {"--stall", "packet:0x10"},
  };
  for (const auto& option : options) {
    TempDir dir;
    Finished run = runProgram({program("orvosim"), option[0], option[1], dir.path("wire")});
    EXPECT_EQ(run.status, 2) << option[0] << " " << option[1];
    EXPECT_TRUE(contains(run.err, option[0] + " takes")) << run.err;
    EXPECT_FALSE(fileExists(dir.path("wire")));
  }
}

}  // namespace
