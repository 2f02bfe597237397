#include "wire/wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include "common/poll.h"
#include "link/driver.h"
#include "ports/backends.h"
#include "tests/process.h"

namespace {

TEST(Wire, PeerReadsEveryValueInOrderThenTheLatest) {
  TempDir dir;
  std::string error;
  auto device = wire::Wire::create(dir.path("wire"), error);
  ASSERT_TRUE(device) << error;
  Diagnosis refused;
  auto pc = wire::Wire::attach(dir.path("wire"), refused);
  ASSERT_TRUE(pc) << refused.line();

  EXPECT_EQ(pc->peer(), wire::kReleased) << "before the device's first write";
  device->drive(2);
  device->drive(3);
  device->drive(1);
  // A short release between two pulls is never missed.
  EXPECT_EQ(pc->peer(), 2);
  EXPECT_EQ(pc->peer(), 3);
  EXPECT_EQ(pc->peer(), 1);
  EXPECT_EQ(pc->peer(), 1);
  pc->drive(2);
  EXPECT_EQ(device->peer(), 2);
  EXPECT_EQ(device->peer(), 2);
}

TEST(Wire, ReaderFarBehindJumpsToTheLatest) {
  TempDir dir;
  std::string error;
  auto device = wire::Wire::create(dir.path("wire"), error);
  Diagnosis refused;
  auto pc = wire::Wire::attach(dir.path("wire"), refused);
  ASSERT_TRUE(device && pc) << error << refused.line();
  for (int k = 0; k < 100; ++k) device->drive(k % 2 ? 3 : 2);
  device->drive(1);
  EXPECT_EQ(pc->peer(), 1);
  EXPECT_EQ(pc->peer(), 1);
}

std::uint32_t wordAt(const std::string& path, std::size_t offset) {
  std::uint32_t word = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && pread(fd, &word, sizeof word, static_cast<off_t>(offset)) != sizeof word) word = 0;
  if (fd >= 0) close(fd);
  return word;
}

// One pause of a wait, on a thread of its own, that only a wake or news
// ends before 20 s; whether it ended is asked with a bound of 10 s.
class LongPause {
 public:
  explicit LongPause(wire::Wire& waiting)
      : done_(std::async(std::launch::async, [&waiting] { waiting.pause(1, 1.0, 20); })) {}
  bool ended() { return done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }

 private:
  std::future<void> done_;
};

TEST(Wire, AWriteWakesTheSideAsleepOnIt) {
  struct Case {
    const char* what;
    bool pcSleeps;
    bool fromHandler;  // the write is the signal-safe publish
  };
  const Case cases[] = {
      {"the PC asleep, the device drives", true, false},
      {"the device asleep, the PC drives", false, false},
      {"the PC asleep, the device releases from a handler", true, true},
      {"the device asleep, the PC releases from a handler", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string error;
    auto device = wire::Wire::create(dir.path("wire"), error);
    Diagnosis refused;
    auto pc = wire::Wire::attach(dir.path("wire"), refused);
    ASSERT_TRUE(device && pc) << error << refused.line();
    wire::Wire& sleeper = c.pcSleeps ? *pc : *device;
    wire::Wire& writer = c.pcSleeps ? *device : *pc;
    std::size_t sleepers = c.pcSleeps ? wire::kPcSleepersOffset : wire::kDevSleepersOffset;
    LongPause pause(sleeper);
    ASSERT_TRUE(pollUntil([&] { return wordAt(dir.path("wire"), sleepers) == 1; }, 10))
        << "the sleeper counts itself";
    std::uint8_t value = c.fromHandler ? lines::kReleased : lines::kPullOneBitLine;
    if (c.fromHandler)
      wire::Wire::publish(writer.publisher(), value);
    else
      writer.drive(value);
    ASSERT_TRUE(pause.ended()) << "the write woke the sleeper";
    EXPECT_EQ(int(sleeper.peer()), int(value));
    EXPECT_EQ(wordAt(dir.path("wire"), sleepers), 0u) << "the sleeper is no longer counted";
  }
}

// A wait that has not yet read everything the other side wrote has news:
// its pause must not sleep on the count.
TEST(Wire, APauseWithAValueUnreadEndsAtOnce) {
  TempDir dir;
  std::string error;
  auto device = wire::Wire::create(dir.path("wire"), error);
  Diagnosis refused;
  auto pc = wire::Wire::attach(dir.path("wire"), refused);
  ASSERT_TRUE(device && pc) << error << refused.line();
  device->drive(lines::kPullOneBitLine);
  device->drive(lines::kReleased);
  EXPECT_EQ(int(pc->peer()), lines::kPullOneBitLine);
  LongPause pause(*pc);
  EXPECT_TRUE(pause.ended());
  EXPECT_EQ(int(pc->peer()), lines::kReleased);
}

TEST(Wire, AttachRefusesWhatIsNotAWireOfItsVersion) {
  TempDir dir;
  std::vector<unsigned char> good(wire::kFileSize, 0);
  std::memcpy(good.data(), wire::kMagic, sizeof wire::kMagic);
  good[wire::kVersionOffset] = wire::kVersion;
  auto wrongMagic = good;
  wrongMagic[0] = 'X';
  // A version 1 end would neither wake a sleeping side nor sleep itself.
  auto older = good;
  older[wire::kVersionOffset] = 1;
  auto newer = good;
  newer[wire::kVersionOffset] = 3;
  auto wrongSize = good;
  wrongSize.resize(100);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* says;
  };
  const Case cases[] = {
      {"wrong magic", wrongMagic, "is not a wire file (wrong magic)"},
      {"version 1", older, "is a version 1 wire, and this program needs version 2"},
      {"version 3", newer, "is a version 3 wire, and this program needs version 2"},
      {"wrong size", wrongSize, "is not a wire file"},
  };
  Diagnosis error;
  for (const Case& c : cases) {
    writeFile(dir.path("wire"), c.bytes);
    error = {};
    EXPECT_FALSE(wire::Wire::attach(dir.path("wire"), error)) << c.what;
    EXPECT_NE(error.line().find(c.says), std::string::npos) << c.what << ": " << error.line();
  }
  writeFile(dir.path("wire"), good);
  EXPECT_TRUE(wire::Wire::attach(dir.path("wire"), error)) << error.line();
  EXPECT_FALSE(wire::Wire::attach(dir.path("missing"), error));
  EXPECT_NE(error.line().find("cannot open"), std::string::npos) << error.line();
}

// The status the PC reads through the wire, as docs/wire.md defines it:
// (rest & 0xCF), then bit 5 clear while the one-bit line is pulled and bit 4
// clear while the zero-bit line is, by either side.
TEST(Wire, PcStatusShowsBothSidesPullsWhateverRestHolds) {
  struct Case {
    std::uint8_t rest;
    std::uint8_t pcDrive;
    std::uint8_t deviceDrive;
    std::uint8_t status;
  };
  const Case cases[] = {
      {0x00, 3, 3, 0x30},
      {0x8A, 3, 3, 0xBA},
      // rest's bits 4 and 5 do not hide a pulled line.
      {0xFF, 3, 3, 0xFF},
      {0xFF, 3, 2, 0xDF},
      {0xFF, 3, 1, 0xEF},
      {0x30, 3, 0, 0x00},
      // The PC's own pull shows in what it reads.
      {0x00, 2, 3, 0x10},
      {0x00, 1, 3, 0x20},
      {0xFF, 2, 3, 0xDF},
      {0xCF, 2, 1, 0xCF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rest " << int(c.rest) << ", PC " << int(c.pcDrive)
                                      << ", device " << int(c.deviceDrive));
    TempDir dir;
    std::string error;
    auto device = wire::Wire::create(dir.path("wire"), error);
    ASSERT_TRUE(device) << error;
    int fd = open(dir.path("wire").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &c.rest, 1, wire::kRestOffset), 1);
    close(fd);
    Diagnosis refused;
    auto pc = openNamedLink(dir.path("wire"), refused);
    ASSERT_TRUE(pc) << refused.line();
    device->drive(c.deviceDrive);
    pc->writeData(c.pcDrive);
    EXPECT_EQ(int(pc->readStatus()), int(c.status));
  }
}

}  // namespace
