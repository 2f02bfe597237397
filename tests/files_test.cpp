#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/files.h"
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
  };
  const Case cases[] = {
      {"ends within the first half", {100, false}, 100},
      {"ends within the second half", {40000, false}, 40000},
      {"a full block", {70000, false}, 65536},
      {"fails within the first half", {100, true}, -1},
      {"fails within the second half", {40000, true}, -1},
      {"fails right after a full first half", {32768, true}, -1},
  };
  std::vector<std::uint8_t> Buffer1(32768), Buffer2(32768);
  for (Case c : cases) {
    std::FILE* stream = fopencookie(&c.source, "rb", {readSource, nullptr, nullptr, nullptr});
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(readBlock(stream, Buffer1.data(), Buffer2.data(), 32768), c.NbLu) << c.what;
    std::fclose(stream);
  }
}

}  // namespace
