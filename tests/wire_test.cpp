#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "link/backends.h"
#include "link/driver.h"
#include "wire/wire.h"
#include "tests/process.h"

namespace {

TEST(Wire, PeerReadsEveryValueInOrderThenTheLatest) {
  TempDir dir;
  std::string error;
  auto device = wire::Wire::create(dir.path("wire"), error);
  ASSERT_TRUE(device) << error;
  auto pc = wire::Wire::attach(dir.path("wire"), error);
  ASSERT_TRUE(pc) << error;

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
  auto pc = wire::Wire::attach(dir.path("wire"), error);
  ASSERT_TRUE(device && pc) << error;
  for (int k = 0; k < 100; ++k) device->drive(k % 2 ? 3 : 2);
  device->drive(1);
  EXPECT_EQ(pc->peer(), 1);
  EXPECT_EQ(pc->peer(), 1);
}

TEST(Wire, AttachRefusesWhatIsNotAVersion1Wire) {
  TempDir dir;
  std::vector<unsigned char> good(wire::kFileSize, 0);
  std::memcpy(good.data(), wire::kMagic, sizeof wire::kMagic);
  good[wire::kVersionOffset] = 1;
  auto wrongMagic = good;
  wrongMagic[0] = 'X';
  auto wrongVersion = good;
  wrongVersion[wire::kVersionOffset] = 2;
  auto wrongSize = good;
  wrongSize.resize(100);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* says;
  };
  const Case cases[] = {
      {"wrong magic", wrongMagic, "wrong magic or version"},
      {"wrong version", wrongVersion, "wrong magic or version"},
      {"wrong size", wrongSize, "is not a wire file"},
  };
  std::string error;
  for (const Case& c : cases) {
    writeFile(dir.path("wire"), c.bytes);
    error.clear();
    EXPECT_FALSE(wire::Wire::attach(dir.path("wire"), error)) << c.what;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
  }
  writeFile(dir.path("wire"), good);
  EXPECT_TRUE(wire::Wire::attach(dir.path("wire"), error)) << error;
  EXPECT_FALSE(wire::Wire::attach(dir.path("missing"), error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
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
      {0x00, 3, 3, 0x30}, {0x8A, 3, 3, 0xBA},
      // rest's bits 4 and 5 do not hide a pulled line.
      {0xFF, 3, 3, 0xFF}, {0xFF, 3, 2, 0xDF}, {0xFF, 3, 1, 0xEF}, {0x30, 3, 0, 0x00},
      // The PC's own pull shows in what it reads.
      {0x00, 2, 3, 0x10}, {0x00, 1, 3, 0x20}, {0xFF, 2, 3, 0xDF}, {0xCF, 2, 1, 0xCF},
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
    auto pc = openPortBackend(DEFAULT_PORT, dir.path("wire"), error);
    ASSERT_TRUE(pc) << error;
    device->drive(c.deviceDrive);
    pc->writeData(c.pcDrive);
    EXPECT_EQ(int(pc->readStatus()), int(c.status));
  }
}

}  // namespace
