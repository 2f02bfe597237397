#include "wire/wire.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

#include "common/owned.h"
#include "common/poll.h"
#include "link/driver.h"
#include "ports/backends.h"
#include "tests/process.h"
#include "wire/drive_ring.h"

namespace {

using ::testing::HasSubstr;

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

// The ring and its reader alone, as the wire and the kernel tests' port
// model both read it: in order while the ring still holds what is unread,
// from the latest once it does not, never a slot written over.
TEST(DriveRing, TheReaderTakesEveryValueTheRingStillHolds) {
  struct Case {
    const char* what;
    std::uint32_t before;  // values published before the reader is made
    std::uint32_t after;   // values published after it, before it reads
    std::vector<std::uint8_t> reads;
  };
  auto counting = [](std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint8_t> values;
    for (std::uint32_t k = from; k < to; ++k) values.push_back(static_cast<std::uint8_t>(k));
    return values;
  };
  std::vector<std::uint8_t> aWholeRing = counting(0, wire::kRingSize);
  aWholeRing.push_back(wire::kRingSize - 1);
  const Case cases[] = {
      {"nothing published", 0, 0, {wire::kReleased, wire::kReleased}},
      {"what came before the reader is history", 3, 0, {2, 2}},
      {"three values, in order, then the latest", 0, 3, {0, 1, 2, 2}},
      {"a whole ring unread, in order", 0, wire::kRingSize, aWholeRing},
      {"one more than the ring holds: the latest",
       0,
       wire::kRingSize + 1,
       {wire::kRingSize, wire::kRingSize}},
      {"far behind: the latest",
       0,
       3 * wire::kRingSize + 5,
       {3 * wire::kRingSize + 4, 3 * wire::kRingSize + 4}},
  };
  for (const Case& c : cases) {
    std::uint32_t count = 0;
    unsigned char slots[wire::kRingSize] = {};
    wire::DriveRing ring{&count, slots};
    std::uint32_t published = 0;
    for (; published < c.before; ++published) ring.publish(static_cast<std::uint8_t>(published));
    wire::RingReader reader(ring);
    for (std::uint32_t k = 0; k < c.after; ++k, ++published)
      ring.publish(static_cast<std::uint8_t>(published));
    std::vector<std::uint8_t> reads;
    for (std::size_t k = 0; k < c.reads.size(); ++k) reads.push_back(reader.next());
    EXPECT_EQ(reads, c.reads) << c.what;
  }
}

// A look at the level skips what came before it; reading goes on from there.
TEST(DriveRing, ALevelTakenCountsEverythingBeforeItAsRead) {
  std::uint32_t count = 0;
  unsigned char slots[wire::kRingSize] = {};
  wire::DriveRing ring{&count, slots};
  wire::RingReader reader(ring);
  EXPECT_EQ(reader.level(), wire::kReleased);
  for (std::uint8_t value : {2, 3, 1}) ring.publish(value);
  EXPECT_EQ(reader.level(), 1);
  EXPECT_EQ(reader.cursor(), 3u);
  ring.publish(3);
  ring.publish(2);
  EXPECT_EQ(reader.next(), 3);
  EXPECT_EQ(reader.next(), 2);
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
  std::memcpy(good.data() + wire::kEndMarkOffset, wire::kEndMark, sizeof wire::kEndMark);
  auto wrongMagic = good;
  wrongMagic[0] = 'X';
  // A version 2 end would look for no end mark.
  auto older = good;
  older[wire::kVersionOffset] = 2;
  auto newer = good;
  newer[wire::kVersionOffset] = 4;
  auto wrongSize = good;
  wrongSize.resize(100);
  // Truncated to 4093 bytes and grown again: the page is there, its end is 0.
  auto cutShort = good;
  std::fill(cutShort.begin() + 4093, cutShort.end(), 0);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* says;
  };
  const Case cases[] = {
      {"wrong magic", wrongMagic, "is not a wire file (wrong magic)"},
      {"version 2", older, "is a version 2 wire, and this program needs version 3"},
      {"version 4", newer, "is a version 4 wire, and this program needs version 3"},
      {"wrong size", wrongSize, "is not a wire file"},
      {"end mark lost", cutShort, "was cut short (truncated) since orvosim made it"},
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

// The wire is its maker's alone, whatever the umask: another user could
// read every transfer from it, or hold its lock.
TEST(Wire, IsMadeForItsUserOnlyUnderAnyUmask) {
  TempDir dir;
  for (mode_t mask : {0000, 0022, 0077}) {
    SCOPED_TRACE(mask);
    std::string error;
    std::unique_ptr<wire::Wire> made;
    {
      ScopedUmask scoped(mask);
      made = wire::Wire::create(dir.path("wire"), error);
    }
    ASSERT_TRUE(made) << error;
    struct stat info {};
    ASSERT_EQ(stat(dir.path("wire").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    made.reset();
    unlink(dir.path("wire").c_str());
  }
}

// A sender attaches to another user's wire only when told that owner.
TEST(Wire, AttachRefusesAnotherUsersWireUnlessItsOwnerIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a wire to another user";
  TempDir dir;
  std::string error;
  auto device = wire::Wire::create(dir.path("wire"), error);
  ASSERT_TRUE(device) << error;
  ASSERT_EQ(chown(dir.path("wire").c_str(), 65534, 65534), 0);
  std::string owner = wire::userName(65534);
  struct Case {
    const char* accepted;  // ORVO_WIRE_OWNER; null: unset
    bool attaches;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false}, {"root", false}, {owner.c_str(), true}, {"65534", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accepted ? c.accepted : "(unset)");
    if (c.accepted)
      setenv("ORVO_WIRE_OWNER", c.accepted, 1);
    else
      unsetenv("ORVO_WIRE_OWNER");
    Diagnosis refused;
    auto pc = wire::Wire::attach(dir.path("wire"), refused);
    EXPECT_EQ(static_cast<bool>(pc), c.attaches) << refused.line();
    if (!c.attaches) {
      EXPECT_THAT(refused.line(),
                  HasSubstr("the wire " + dir.path("wire") + " belongs to " + owner));
      EXPECT_THAT(refused.line(), HasSubstr("ORVO_WIRE_OWNER=" + owner));
    }
  }
  unsetenv("ORVO_WIRE_OWNER");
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
