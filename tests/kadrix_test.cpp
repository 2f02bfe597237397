#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "device/wire.h"
#include "tests/process.h"

namespace {

constexpr long kHalf = 32765;

std::vector<std::string> kadrix(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program("kadrix")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Images sent whole: what the device saved, what it was told, what kadrix
// printed.
TEST(KadrixTransfer, SendsTheWholeImage) {
  auto family = patternBytes(140);
  family[136] = 0x20;
  auto otherFamily = patternBytes(200);
  otherFamily[136] = 0xDF;
  struct Case {
    const char* what;
    std::vector<unsigned char> image;
    std::vector<long> blocks;
    const char* requestId;
  };
  const Case cases[] = {
      {"empty file", {}, {0}, "0x08"},
      {"file too short for the family byte", patternBytes(100), {100}, "0x08"},
      {"family bit set at offset 136", family, {140}, "0x18"},
      {"family bit clear at offset 136", otherFamily, {200}, "0x08"},
      {"one byte more than a half", patternBytes(kHalf + 1), {kHalf + 1}, "0x08"},
      {"exactly one full block", patternBytes(2 * kHalf), {2 * kHalf, 0}, "0x08"},
      {"100000 bytes", patternBytes(100000), {2 * kHalf, 100000 - 2 * kHalf}, "0x08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir.path("image.orx"), c.image);
    Transfer run = runTransfer(dir, kadrix({dir.path("image.orx")}),
                               {"--save", dir.path("saved")});
    std::string expectedOut = "Using port : 0x378\n";
    for (long block : c.blocks) expectedOut += progressLine(block, kHalf);
    EXPECT_EQ(run.sender.status, 0) << run.sender.err;
    EXPECT_EQ(run.sender.out, expectedOut);
    EXPECT_EQ(run.sender.err, "");
    EXPECT_EQ(run.device.status, 0) << run.device.out;
    EXPECT_EQ(readFile(dir.path("saved")), c.image);
    EXPECT_TRUE(contains(run.device.out, "system image (type 0x23) named \"\", " +
                                             std::to_string(c.image.size()) +
                                             " bytes announced, request ID " + c.requestId))
        << run.device.out;
    EXPECT_TRUE(contains(run.device.out, std::to_string(c.blocks.size()) + " blocks"))
        << run.device.out;
  }
}

TEST(KadrixTransfer, PortArgumentCountsOnlyAsTheSecondOfTwo) {
  struct Case {
    std::vector<std::string> extra;
    const char* portLine;
  };
  const Case cases[] = {
      {{"0x278"}, "Using port : 0x278\n"},
      {{"0x278", "more"}, "Using port : 0x378\n"},
      {{"0378"}, "Using port : 0x1f\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir.path("image.orx"), patternBytes(10));
    std::vector<std::string> args = {dir.path("image.orx")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Transfer run = runTransfer(dir, kadrix(args));
    EXPECT_EQ(run.sender.status, 0) << run.sender.err;
    EXPECT_EQ(run.sender.out.substr(0, run.sender.out.find('\n') + 1), c.portLine);
    EXPECT_EQ(run.device.status, 0) << run.device.out;
  }
}

TEST(KadrixFailures, FileThatCannotBeOpenedGivesTheThreeLines) {
  TempDir dir;
  const std::string threeLines =
      "Erreur : file not found !\n"
      "Usage : KADRIX <filename> [<port>]\n"
      "        Default port is 0x378\n";
  const std::vector<std::vector<std::string>> commandLines = {
      {}, {dir.path("missing")}, {dir.path("missing"), "0x278"}, {dir.path("")}};
  for (const auto& args : commandLines) {
    // The link named here does not exist: kadrix must not get as far as it.
    Finished run = runProgram(kadrix(args), {"ORVO_LINK=" + dir.path("no-wire")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, threeLines);
    EXPECT_EQ(run.err, "");
  }
}

TEST(KadrixFailures, NoDeviceOnTheWireEndsWithinTheTimeout) {
  TempDir dir;
  std::string error;
  auto silentWire = wire::Wire::create(dir.path("wire"), error);
  ASSERT_TRUE(silentWire) << error;
  writeFile(dir.path("image.orx"), patternBytes(10));
  Finished run = runProgram(kadrix({dir.path("image.orx")}),
                            {"ORVO_LINK=" + dir.path("wire"), "ORVO_TIMEOUT=1"});
  EXPECT_EQ(run.status, 2);
  EXPECT_TRUE(contains(run.err, "no answer from the device to the ready check")) << run.err;
  EXPECT_TRUE(contains(run.err, "is orvosim running on")) << run.err;
  EXPECT_EQ(latestDrive(*silentWire), wire::kReleased) << "the lines are left released";
}

TEST(KadrixFailures, LinkThatCannotBeHadIsRefusedBeforeAnythingIsSent) {
  TempDir dir;
  writeFile(dir.path("image.orx"), patternBytes(10));
  writeFile(dir.path("not-a-wire"), patternBytes(4096));
  struct Case {
    std::vector<std::string> env;
    const char* port;
    const char* says;
  };
  const Case cases[] = {
      {{"ORVO_LINK=" + dir.path("missing")}, "0x378", "does not exist"},
      {{"ORVO_LINK=" + dir.path("not-a-wire")}, "0x378", "wrong magic or version"},
      {{"ORVO_LINK=" + dir.path("wire-dir-is-not-made"), "ORVO_TIMEOUT=soon"}, "0x378", "ORVO_TIMEOUT"},
      // No ppdev device has this address, and direct I/O is never tried on
      // an address where no parallel port sits.
      {{}, "0x1234", "is not a parallel port address"},
  };
  for (const Case& c : cases) {
    Finished run = runProgram(kadrix({dir.path("image.orx"), c.port}), c.env);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(contains(run.err, c.says)) << run.err;
  }
}

TEST(KadrixFailures, InterruptedSenderReleasesTheLinesAndEndsBySignal) {
  TempDir dir;
  std::string error;
  auto silentWire = wire::Wire::create(dir.path("wire"), error);
  ASSERT_TRUE(silentWire) << error;
  writeFile(dir.path("image.orx"), patternBytes(10));
  Process sender(kadrix({dir.path("image.orx")}), {"ORVO_LINK=" + dir.path("wire"), "ORVO_TIMEOUT=0"});
  ASSERT_EQ(sender.readLine(), "Using port : 0x378\n");
  // Wait for the first bit of the ready check to be on the lines.
  std::uint8_t drive = wire::kReleased;
  auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (drive == wire::kReleased && std::chrono::steady_clock::now() < bound)
    drive = silentWire->peer();
  ASSERT_NE(drive, wire::kReleased);
  sender.signal(SIGINT);
  Finished interrupted = sender.finish();
  EXPECT_EQ(interrupted.status, 128 + SIGINT);
  EXPECT_EQ(latestDrive(*silentWire), wire::kReleased) << "the lines are left released";
}

}  // namespace
