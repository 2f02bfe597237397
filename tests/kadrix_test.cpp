#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>

#include "tests/joined_rows.h"
#include "tests/named_link.h"
#include "tests/pause.h"
#include "tests/process.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr long kHalf = 32765;

std::vector<std::string> kadrix(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program("kadrix")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Images sent whole: what the device saved, what it was told, what kadrix
// printed.
// One test a case, so that each transfer has the whole bound to itself on a
// busy machine.
struct WholeImageCase {
  const char* name;
  std::size_t size;
  int familyByte;  // the byte at offset 136, or -1 to leave the pattern's
  std::vector<long> blocks;
  const char* requestId;
};

void PrintTo(const WholeImageCase& c, std::ostream* out) { *out << c.name; }

class KadrixWholeImage : public ::testing::TestWithParam<WholeImageCase> {};

TEST_P(KadrixWholeImage, SendsTheWholeImage) {
  const WholeImageCase& c = GetParam();
  auto image = patternBytes(c.size);
  if (c.familyByte >= 0) image[136] = static_cast<unsigned char>(c.familyByte);
  TempDir dir;
  writeFile(dir.path("image.orx"), image);
  Transfer run = runTransfer(dir, kadrix({dir.path("image.orx")}), {"--save", dir.path("saved")});
  std::string expectedOut = "Using port : 0x378\n";
  for (long block : c.blocks) expectedOut += progressLine(block, kHalf);
  EXPECT_EQ(run.sender.status, 0) << run.sender.err;
  EXPECT_EQ(run.sender.out, expectedOut);
  // An empty image is sent as any other, with a warning: the device is told 0 bytes.
  EXPECT_EQ(joinedNamedLink(run.sender.err, dir.path("wire")),
            (image.empty() ? "kadrix: warning: the image " + dir.path("image.orx") +
                                 " is empty: the device is told 0 bytes\n"
                           : std::string()) +
                "kadrix: ORVO_LINK: the virtual link " + dir.path("wire") +
                ", not the port 0x378\n");
  EXPECT_EQ(run.device.status, 0) << run.device.out;
  EXPECT_EQ(readFile(dir.path("saved")), image);
  EXPECT_THAT(run.device.out,
              HasSubstr("system image (type 0x23) named \"\", " + std::to_string(image.size()) +
                        " bytes announced, request ID " + c.requestId));
  EXPECT_THAT(run.device.out, HasSubstr(std::to_string(c.blocks.size()) +
                                        (c.blocks.size() == 1 ? " block," : " blocks,")));
}

INSTANTIATE_TEST_SUITE_P(
    KadrixTransfer, KadrixWholeImage,
    ::testing::Values(
        WholeImageCase{"EmptyFile", 0, -1, {0}, "0x08"},
        WholeImageCase{"TooShortForTheFamilyByte", 100, -1, {100}, "0x08"},
        WholeImageCase{"FamilyBitSetAtOffset136", 140, 0x20, {140}, "0x18"},
        WholeImageCase{"FamilyBitClearAtOffset136", 200, 0xDF, {200}, "0x08"},
        WholeImageCase{"OneByteMoreThanAHalf", kHalf + 1, -1, {kHalf + 1}, "0x08"},
        WholeImageCase{"ExactlyOneFullBlock", 2 * kHalf, -1, {2 * kHalf, 0}, "0x08"},
        WholeImageCase{
            "OneHundredThousandBytes", 100000, -1, {2 * kHalf, 100000 - 2 * kHalf}, "0x08"}),
    [](const ::testing::TestParamInfo<WholeImageCase>& info) { return info.param.name; });

// The image shrinks or grows between its first block and the next: kadrix
// reads it again after the first block has gone out.  One that grew is not
// sent past what the device was told: its last block stays unsent.
struct ChangedImageCase {
  const char* name;
  std::uintmax_t newSize;
  const char* counts;
  const char* deviceGot;
};

void PrintTo(const ChangedImageCase& c, std::ostream* out) { *out << c.name; }

// A test a case, as for the whole images.
class KadrixChangedImage : public ::testing::TestWithParam<ChangedImageCase> {};

TEST_P(KadrixChangedImage, AnImageThatChangesWhileItIsSentFails) {
  const ChangedImageCase& c = GetParam();
  TempDir dir;
  writeFile(dir.path("image.orx"), patternBytes(100000));
  Process device({program("orvosim"), "--timeout", "1", dir.path("wire")});
  ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
  std::vector<std::string> env = pauseAt("fread 4");
  env.push_back("ORVO_LINK=" + dir.path("wire"));
  Process sender(kadrix({dir.path("image.orx")}), env);
  ASSERT_TRUE(waitForPause(sender));
  std::filesystem::resize_file(dir.path("image.orx"), c.newSize);
  sender.signal(SIGWINCH);
  Finished run = sender.finish();
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(joinedRows(run.err),
              HasSubstr(std::string("kadrix: the image changed while it was sent: ") + c.counts +
                        "; send it again\n"));
  Finished seen = device.finish();
  EXPECT_THAT(seen.out, HasSubstr(c.deviceGot)) << seen.out;
}

INSTANTIATE_TEST_SUITE_P(
    KadrixTransfer, KadrixChangedImage,
    ::testing::Values(ChangedImageCase{"Shrinks", 80000, "100000 bytes announced, 80000 sent",
                                       "80000 bytes received"},
                      ChangedImageCase{"Grows", 120000,
                                       "100000 bytes announced, 65530 sent, and it now holds more",
                                       "1 block, 65530 bytes received"}),
    [](const ::testing::TestParamInfo<ChangedImageCase>& info) { return info.param.name; });

}  // namespace

namespace {

// A block device that reports no size would be announced as 0 bytes.
// A loop device with no file attached: it exists and opens, and its size
// is 0 whatever a seek says.
std::string unattachedLoopDevice() {
  for (int minor = 0; minor < 16; ++minor) {
    std::string node = "/dev/loop" + std::to_string(minor);
    int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::uint64_t bytes = 1;
    bool unattached = ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes == 0;
    close(fd);
    if (unattached) return node;
  }
  return "";
}

TEST(KadrixImage, ABlockDeviceOfNoSizeIsRefused) {
  std::string node = unattachedLoopDevice();
  if (node.empty()) GTEST_SKIP() << "no unattached loop device can be opened here";
  TempDir dir;
  Finished run = runProgram(kadrix({node}), {"ORVO_LINK=" + dir.path("no-wire")});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(joinedRows(run.err), HasSubstr(node + " is a block device of no size"));
  EXPECT_THAT(run.out, Not(HasSubstr("Using port"))) << "it got as far as the link";
}

TEST(KadrixImage, AnImageOf2GiBIsRefused) {
  TempDir dir;
  std::string image = dir.path("image");
  writeFile(image, {});
  ASSERT_EQ(truncate(image.c_str(), off_t{1} << 31), 0);
  Finished run = runProgram(kadrix({image}), {"ORVO_LINK=" + dir.path("no-wire")});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(joinedRows(run.err), "kadrix: cannot take the size of " + image +
                                     ": it must be a regular file smaller than 2 GiB\n");
  EXPECT_THAT(run.out, Not(HasSubstr("Using port"))) << "it got as far as the link";
}

}  // namespace
