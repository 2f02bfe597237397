// What kadrix and peloran do alike: the port argument, a file that cannot be
// opened, a link that cannot be had or goes silent, an interruption.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/container_builder.h"
#include "tests/process.h"
#include "wire/wire.h"

namespace {

struct Sender {
  const char* name;
  const char* errorWord;
  const char* usageName;
  // A small input the sender accepts.
  std::vector<unsigned char> (*input)();
};

void PrintTo(const Sender& sender, std::ostream* out) { *out << sender.name; }

const Sender kSenders[] = {
    {"kadrix", "Erreur", "KADRIX", [] { return patternBytes(10); }},
    {"peloran", "Error", "PELORAN", [] { return container({{"APP", patternBytes(10)}}); }},
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class SenderTest : public ::testing::TestWithParam<Sender> {
 protected:
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {program(GetParam().name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::string input(const TempDir& dir) const {
    writeFile(dir.path("input"), GetParam().input());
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

TEST_P(SenderTest, FileThatCannotBeOpenedGivesTheThreeLines) {
  TempDir dir;
  const std::string threeLines = std::string(GetParam().errorWord) +
                                 " : file not found !\n"
                                 "Usage : " +
                                 GetParam().usageName +
                                 " <filename> [<port>]\n"
                                 "        Default port is 0x378\n";
  const std::vector<std::vector<std::string>> commandLines = {
      {}, {dir.path("missing")}, {dir.path("missing"), "0x278"}, {dir.path("")}};
  for (const auto& args : commandLines) {
    // The link named here does not exist: the sender must not get as far as it.
    Finished run = runProgram(command(args), {"ORVO_LINK=" + dir.path("no-wire")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, threeLines);
    EXPECT_EQ(run.err, "");
  }
}

TEST_P(SenderTest, LinkThatCannotBeHadIsRefusedBeforeAnythingIsSent) {
  TempDir dir;
  std::string file = input(dir);
  writeFile(dir.path("not-a-wire"), patternBytes(4096));
  struct Case {
    std::vector<std::string> env;
    const char* port;
    const char* says;
  };
  const Case cases[] = {
      {{"ORVO_LINK=" + dir.path("missing")}, "0x378", "does not exist"},
      {{"ORVO_LINK=" + dir.path("not-a-wire")}, "0x378", "wrong magic or version"},
      {{"ORVO_LINK=" + dir.path("missing"), "ORVO_TIMEOUT=soon"}, "0x378", "ORVO_TIMEOUT"},
      // No ppdev device has this address, and direct I/O is never tried on
      // an address where no parallel port sits.
      {{}, "0x1234", "direct I/O was not tried: 0x1234 is not"},
  };
  for (const Case& c : cases) {
    Finished run = runProgram(command({file, c.port}), c.env);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_TRUE(contains(run.err, c.says)) << run.err;
  }
}

TEST_P(SenderTest, NoDeviceOnTheWireEndsWithinTheTimeout) {
  TempDir dir;
  std::string error;
  auto silentWire = wire::Wire::create(dir.path("wire"), error);
  ASSERT_TRUE(silentWire) << error;
  Finished run = runProgram(command({input(dir)}),
                            {"ORVO_LINK=" + dir.path("wire"), "ORVO_TIMEOUT=1"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(contains(run.err, "no answer from the device to the ready check")) << run.err;
  EXPECT_TRUE(contains(run.err, "is orvosim running on")) << run.err;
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

INSTANTIATE_TEST_SUITE_P(BothSenders, SenderTest, ::testing::ValuesIn(kSenders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
