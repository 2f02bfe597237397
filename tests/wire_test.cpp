#include <gtest/gtest.h>

#include <cstring>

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

}  // namespace
