#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/temp_file.h"
#include "link/packet.h"
#include "tests/process.h"

namespace {

TEST(Fsize, GivesTheWholeLengthAndKeepsThePosition) {
  TempDir dir;
  writeFile(dir.path("empty"), {});
  writeFile(dir.path("ten"), std::vector<unsigned char>(10, 7));
  std::FILE* empty = openInputFile(dir.path("empty").c_str());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(fsize(empty), 0);
  std::fclose(empty);

  std::FILE* ten = openInputFile(dir.path("ten").c_str());
  ASSERT_NE(ten, nullptr);
  std::fseek(ten, 4, SEEK_SET);
  EXPECT_EQ(fsize(ten), 10);
  EXPECT_EQ(std::ftell(ten), 4);
  std::fclose(ten);
}

TEST(DirectoryOf, NamesTheDirectoryOfAFile) {
  EXPECT_EQ(directoryOf("image.orx"), ".");
  EXPECT_EQ(directoryOf("/image.orx"), "/");
  EXPECT_EQ(directoryOf("/tmp/a/image.orx"), "/tmp/a");
  EXPECT_EQ(directoryOf("a/image.orx"), "a");
}

// Whatever happens, the target holds either its old content or the whole new one.
TEST(TempFile, TheTargetChangesOnlyOnCommit) {
  TempDir dir;
  std::string target = dir.path("out");
  writeFile(target, {'o', 'l', 'd'});
  std::string temporary;
  {
    TempFile file;
    ASSERT_TRUE(file.create(target, "test"));
    temporary = file.path();
    ASSERT_GE(std::fputs("new", file.stream()), 0);
    EXPECT_TRUE(fileExists(temporary));
  }
  EXPECT_FALSE(fileExists(temporary)) << "a file never committed is removed";
  EXPECT_EQ(readFile(target), (std::vector<unsigned char>{'o', 'l', 'd'}));

  TempFile file;
  ASSERT_TRUE(file.create(target, "test"));
  std::fputs("new", file.stream());
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(readFile(target), (std::vector<unsigned char>{'n', 'e', 'w'}));

  TempFile unplaceable;
  ASSERT_TRUE(unplaceable.create(dir.path("missing/out"), "test") == false);
  EXPECT_EQ(errno, ENOENT);
}

TEST(OpenInputFile, RefusesDirectoriesAndMissingFiles) {
  TempDir dir;
  EXPECT_EQ(openInputFile(dir.path("").c_str()), nullptr);
  EXPECT_EQ(openInputFile(dir.path("missing").c_str()), nullptr);
}

}  // namespace

namespace {

// A stream that holds `bytes` bytes and then either ends or fails.
struct Source {
  std::size_t bytes;
  bool failsAtEnd;
};

ssize_t readSource(void* cookie, char* into, size_t size) {
  auto* source = static_cast<Source*>(cookie);
  if (source->bytes == 0) {
    if (!source->failsAtEnd) return 0;
    errno = EIO;
    return -1;
  }
  std::size_t given = std::min(size, source->bytes);
  std::memset(into, 0x42, given);
  source->bytes -= given;
  return static_cast<ssize_t>(given);
}

TEST(ReadBlock, AFailedReadIsNeverTheEndOfTheInput) {
  struct Case {
    const char* what;
    Source source;
    std::int32_t NbLu;
    int readErrno;
  };
  const Case cases[] = {
      {"ends within the first half", {100, false}, 100, 0},
      {"ends within the second half", {40000, false}, 40000, 0},
      {"a full block", {70000, false}, 65536, 0},
      {"fails within the first half", {100, true}, -1, EIO},
      {"fails within the second half", {40000, true}, -1, EIO},
      {"fails right after a full first half", {32768, true}, -1, EIO},
  };
  std::vector<std::uint8_t> Buffer1(32768), Buffer2(32768);
  for (Case c : cases) {
    std::FILE* stream = fopencookie(&c.source, "rb", {readSource, nullptr, nullptr, nullptr});
    ASSERT_NE(stream, nullptr);
    int readErrno = 0;
    EXPECT_EQ(readBlock(stream, Buffer1.data(), Buffer2.data(), 32768, readErrno), c.NbLu) << c.what;
    EXPECT_EQ(readErrno, c.readErrno) << c.what;
    std::fclose(stream);
  }
}

}  // namespace
