// One device and one sender per wire, and a wire that is cut short under
// them: both sides end with a message instead of a crash, and the path can
// be had again.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/owned.h"
#include "tests/container_builder.h"
#include "tests/joined_rows.h"
#include "tests/pause.h"
#include "tests/process.h"
#include "tests/simulated_sender.h"
#include "wire/ownership.h"
#include "wire/wire.h"

using ::testing::HasSubstr;

namespace {

std::string oneLine(const std::string& text) {
  std::string line;
  for (char c : text) {
    bool blank = c == ' ' || c == '\n';
    if (!blank)
      line += c;
    else if (!line.empty() && line.back() != ' ')
      line += ' ';
  }
  return line;
}

std::uint32_t pcCount(const std::string& wirePath) {
  std::uint32_t count = 0;
  int fd = open(wirePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (pread(fd, &count, sizeof count, wire::kPcCountOffset) != sizeof count) count = 0;
  close(fd);
  return count;
}

// orvosim saving to dir/saved, and kadrix held in the middle of sending
// dir/image.orx to it: after its first block, before it reads the next.
struct HeldTransfer {
  explicit HeldTransfer(const TempDir& dir)
      : wirePath(dir.path("wire")),
        device({program("orvosim"), "--timeout", "30", "--save", dir.path("saved"), wirePath}) {
    writeFile(dir.path("image.orx"), image);
    ready = device.readLine().find("waiting for a sender") != std::string::npos;
    std::vector<std::string> env = pauseAt(kSenders[Kadrix].secondBlockRead);
    env.push_back("ORVO_LINK=" + wirePath);
    env.push_back("ORVO_TIMEOUT=30");
    if (ready)
      sender = std::make_unique<Process>(
          std::vector<std::string>{program("kadrix"), dir.path("image.orx")}, env);
    ready = ready && waitForPause(*sender);
  }
  // A first block, and a second one for the hold to come before.
  const std::vector<unsigned char> image = patternBytes(70000, 4);
  std::string wirePath;
  Process device;
  std::unique_ptr<Process> sender;
  bool ready = false;
};

TEST(WireOwner, ASecondSenderIsRefusedAndTheTransferGoesOn) {
  TempDir dir;
  HeldTransfer held(dir);
  ASSERT_TRUE(held.ready);
  writeFile(dir.path("other.orx"), patternBytes(1000));
  writeFile(dir.path("other.xxu"), container({{"APP", patternBytes(1000)}}));
  std::uint32_t before = pcCount(held.wirePath);
  const std::vector<std::vector<std::string>> seconds = {
      {program("kadrix"), dir.path("other.orx")},
      {program("peloran"), dir.path("other.xxu")},
      {program("orvoprobe"), "--device"},
  };
  for (const auto& second : seconds) {
    SCOPED_TRACE(second[0]);
    Finished refused = runProgram(second, {"ORVO_LINK=" + held.wirePath, "ORVO_TIMEOUT=1"});
    EXPECT_EQ(refused.status, 2);
    // orvoprobe folds its lines: the words count, not the breaks.
    EXPECT_THAT(oneLine(refused.err + refused.out),
                HasSubstr("the wire is in use by another sender"))
        << refused.out << refused.err;
  }
  EXPECT_EQ(pcCount(held.wirePath), before) << "a refused sender drove the lines";

  held.sender->signal(SIGWINCH);
  Finished sent = held.sender->finish();
  Finished device = held.device.finish();
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(device.status, 0) << device.out;
  EXPECT_EQ(readFile(dir.path("saved")), held.image);
}

TEST(WireOwner, ASecondOrvosimIsRefusedNamingTheHolder) {
  TempDir dir;
  HeldTransfer held(dir);
  ASSERT_TRUE(held.ready);
  int fd = open(held.wirePath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  pid_t holder = wire::holderOf(fd, wire::Holder::Device);
  close(fd);
  ASSERT_GT(holder, 0);

  Finished second = runProgram({program("orvosim"), "--first-wait", "1", held.wirePath});
  EXPECT_EQ(second.status, 2);
  EXPECT_THAT(joinedRows(second.err),
              HasSubstr("in use by another orvosim (process " + std::to_string(holder) + ")"));
  EXPECT_TRUE(fileExists(held.wirePath)) << "the second orvosim removed the first one's wire";

  held.sender->signal(SIGWINCH);
  EXPECT_EQ(held.sender->finish().status, 0);
  EXPECT_EQ(held.device.finish().status, 0);
  EXPECT_EQ(readFile(dir.path("saved")), held.image);
}

// The kernel drops a killed orvosim's hold: its wire is taken over at once,
// and nothing of its save is left.
TEST(WireOwner, AKilledOrvosimLeavesNothingButAWireThatIsTakenOver) {
  TempDir dir;
  HeldTransfer held(dir);
  ASSERT_TRUE(held.ready);
  held.device.signal(SIGKILL);
  EXPECT_EQ(held.device.finish().status, 128 + SIGKILL);
  held.sender->signal(SIGTERM);
  held.sender->finish();
  auto left = directoryEntries(dir.path(""));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"image.orx", "wire"})) << "a partial save was left";

  Process next({program("orvosim"), "--first-wait", "30", dir.path("wire")});
  EXPECT_THAT(next.readLine(), HasSubstr("waiting for a sender"));
  next.signal(SIGTERM);
  EXPECT_EQ(next.finish().status, 128 + SIGTERM);
}

// Cut to nothing, the page is lost and an access faults; cut to a size
// inside the page, only its end is lost, and the end mark shows it.
TEST(WireOwner, AWireCutShortToAnySizeEndsBothSidesWithAMessage) {
  for (off_t size : {0, 100, 4095}) {
    SCOPED_TRACE(size);
    TempDir dir;
    HeldTransfer held(dir);
    ASSERT_TRUE(held.ready);
    ASSERT_EQ(truncate(held.wirePath.c_str(), size), 0);
    Finished device = held.device.finish();
    EXPECT_EQ(device.status, 2) << device.out << device.err;
    EXPECT_THAT(joinedRows(device.err), HasSubstr("the wire " + held.wirePath + " was cut short"));
    // What had arrived, and no signal that never came.
    EXPECT_THAT(joinedRows(device.err), HasSubstr("orvosim: stopped with "));
    held.sender->signal(SIGWINCH);
    Finished sender = held.sender->finish();
    EXPECT_EQ(sender.status, 2) << sender.err;
    EXPECT_THAT(joinedRows(sender.err),
                HasSubstr("kadrix: the wire " + held.wirePath + " was cut short"));
    EXPECT_EQ(directoryEntries(dir.path("")), std::vector<std::string>{"image.orx"})
        << "the cut wire or a save was left";

    Process next({program("orvosim"), "--first-wait", "30", held.wirePath});
    EXPECT_THAT(next.readLine(), HasSubstr("waiting for a sender"));
    next.signal(SIGTERM);
    EXPECT_EQ(next.finish().status, 128 + SIGTERM);
  }
}

// Two orvosims take over one stale wire at once: the second opened the
// stale wire before the first renamed its own over it, and takes the lock
// only after.  It must see that the path names another wire by then.
TEST(WireOwner, ATakeoverChecksThatThePathStillNamesTheWireItLocked) {
  TempDir dir;
  std::string wirePath = dir.path("wire");
  {
    Process stale({program("orvosim"), wirePath});
    ASSERT_THAT(stale.readLine(), HasSubstr("waiting for a sender"));
    stale.signal(SIGKILL);
    stale.finish();
  }
  ASSERT_TRUE(fileExists(wirePath));
  std::unique_ptr<Process> rival;
  std::string error;
  unsigned char bytes[wire::kFileSize] = {};
  UniqueFd taken = wire::createHeldWire(wirePath, bytes, sizeof bytes, error, [&] {
    if (rival) return;
    rival = std::make_unique<Process>(std::vector<std::string>{program("orvosim"), wirePath});
    EXPECT_THAT(rival->readLine(), HasSubstr("waiting for a sender"));
  });
  EXPECT_FALSE(taken) << "took over a wire that another orvosim had taken";
  EXPECT_THAT(error, HasSubstr(wirePath + " is in use by another orvosim"));
  ASSERT_TRUE(rival);
  // The rival's wire is still the one at the path: a sender reaches it.
  Diagnosis attachError;
  auto pc = wire::Wire::attach(wirePath, attachError);
  ASSERT_TRUE(pc) << attachError.line();
  EXPECT_NE(pc->deviceHolder(), 0);
  pc.reset();
  rival->signal(SIGTERM);
  EXPECT_EQ(rival->finish().status, 128 + SIGTERM);
}

}  // namespace

namespace {

// A removed wire reaches no sender: orvosim, which would wait for its first
// one for ever, ends instead.
TEST(WireOwner, AWireRemovedUnderAWaitingOrvosimEndsIt) {
  TempDir dir;
  Process device({program("orvosim"), "--save", dir.path("saved"), dir.path("wire")});
  ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
  ASSERT_EQ(unlink(dir.path("wire").c_str()), 0);
  Finished ended = device.finish(60);
  EXPECT_EQ(ended.status, 2) << ended.out << ended.err;
  EXPECT_THAT(joinedRows(ended.err),
              HasSubstr("the wire " + dir.path("wire") + " was removed while in use"));
  EXPECT_TRUE(directoryEntries(dir.path("")).empty());
}

}  // namespace
