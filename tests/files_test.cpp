#include <gtest/gtest.h>

#include "link/files.h"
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
