#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "container/payload.h"
#include "tests/container_builder.h"
#include "tests/process.h"

namespace {

struct Located {
  PayloadHeader header;
  std::string name;
  int nameLength;
  std::int32_t AppSize;
  long position;
};

Located locate(const std::vector<unsigned char>& bytes) {
  TempDir dir;
  writeFile(dir.path("c"), bytes);
  std::FILE* InFile = std::fopen(dir.path("c").c_str(), "rb");
  std::uint8_t AppName[16];
  std::int32_t AppSize = 0;
  Located result{};
  result.header = locatePayload(InFile, AppName, AppSize);
  result.nameLength = AppName[0];
  result.name = std::string(reinterpret_cast<const char*>(AppName + 1), 15).c_str();
  result.AppSize = AppSize;
  result.position = std::ftell(InFile);
  std::fclose(InFile);
  return result;
}

const auto kApp = patternBytes(300, 7);
const auto kLicense = patternBytes(100, 3);

TEST(LocatePayload, FindsTheSectionInUse) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* name;
    std::int32_t AppSize;
    long position;
  };
  const Case cases[] = {
      {"no License section", container({{"APP", kApp}}), "APP", 300, 78},
      {"License with 100 bytes", container({{"License", kLicense}, {"APP", kApp}}), "APP", 300, 256},
      {"License whatever its name length byte",
       container({{"License", kLicense, 0}, {"APP", kApp}}), "APP", 300, 256},
      {"License with an empty payload", container({{"License", {}}, {"APP", kApp}}), "APP", 300, 156},
      {"LICENSE is no License", container({{"LICENSE", kLicense}, {"APP", kApp}}), "LICENSE", 100, 78},
      {"license is no License", container({{"license", kLicense}}), "license", 100, 78},
      {"Licensed is no License", container({{"Licensed", kLicense}}), "Licensed", 100, 78},
      {"License followed by a non-zero byte",
       container({{"License", kLicense, 7, -1, false}}), "License!", 100, 78},
      {"only the first License is stepped over",
       container({{"License", kLicense}, {"License", kApp}, {"APP", kLicense}}), "License", 300, 256},
      {"a 15-character name", container({{"ABCDEFGHIJKLMNO", kApp}}), "ABCDEFGHIJKLMNO", 300, 78},
      {"a header without payload", container({{"APP", {}}}), "APP", 0, 78},
  };
  for (const Case& c : cases) {
    Located found = locate(c.bytes);
    EXPECT_EQ(found.header, PayloadHeader::Complete) << c.what;
    EXPECT_EQ(found.name, c.name) << c.what;
    EXPECT_EQ(found.AppSize, c.AppSize) << c.what;
    EXPECT_EQ(found.position, c.position) << c.what;
  }
}

TEST(LocatePayload, TellsWhenTheHeaderInUseIsNotAllThere) {
  auto licenseOnly = container({{"License", kLicense}});
  auto licenseThenPartHeader = container({{"License", kLicense}, {"APP", kApp}});
  licenseThenPartHeader.resize(178 + 77);
  auto shortHeader = container({{"APP", {}}});
  shortHeader.resize(77);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    PayloadHeader header;
  };
  const Case cases[] = {
      {"empty file", {}, PayloadHeader::Incomplete},
      {"77 bytes", shortHeader, PayloadHeader::Incomplete},
      {"only a License section", licenseOnly, PayloadHeader::Incomplete},
      {"ends inside the License payload",
       std::vector<unsigned char>(licenseOnly.begin(), licenseOnly.begin() + 120),
       PayloadHeader::Incomplete},
      {"ends inside the header after License", licenseThenPartHeader, PayloadHeader::Incomplete},
      {"License too long to step over",
       container({{"License", {}, -1, 0x7FFFFFF0}}, patternBytes(200)), PayloadHeader::Unsteppable},
      {"License length of 2^32 - 1", container({{"License", {}, -1, 0xFFFFFFFF}}, patternBytes(200)),
       PayloadHeader::Unsteppable},
      {"largest License that can be stepped over",
       container({{"License", {}, -1, 0x7FFFFFEF}}, patternBytes(200)), PayloadHeader::Incomplete},
  };
  for (const Case& c : cases) EXPECT_EQ(locate(c.bytes).header, c.header) << c.what;
}

class Movret : public ::testing::Test {
 protected:
  Finished movret(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program("movret")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
  }
  TempDir dir;
};

TEST_F(Movret, WritesEverythingFromThePayloadToTheEnd) {
  auto licensed = container({{"License", kLicense}, {"UPGRADE", kApp}});
  auto exact = container({{"UPGRADE", patternBytes(65536, 9)}});
  auto withTrailing = container({{"UPGRADE", kApp}, {"NEXT", kLicense}}, patternBytes(33, 5));
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::size_t from;
  };
  const Case cases[] = {
      {"no License section", container({{"UPGRADE", kApp}}), 78},
      {"License with 100 bytes", licensed, 256},
      {"remaining length of exactly 65536", exact, 78},
      {"remaining length of exactly 32768", container({{"UPGRADE", patternBytes(32768)}}), 78},
      {"sections and bytes after the payload", withTrailing, 78},
      {"a header without payload", container({{"UPGRADE", {}}}), 78},
      {"declared size larger than the file", container({{"UPGRADE", kApp, -1, 100000}}), 78},
  };
  for (const Case& c : cases) {
    writeFile(dir.path("in.xxu"), c.bytes);
    Finished run = movret({dir.path("in.xxu"), dir.path("out.orx")});
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
    EXPECT_EQ(run.out + run.err, "") << c.what;
    EXPECT_EQ(readFile(dir.path("out.orx")), tail(c.bytes, c.from)) << c.what;
  }
}

TEST_F(Movret, OverwritesAnExistingOutput) {
  writeFile(dir.path("out.orx"), patternBytes(100000, 2));
  writeFile(dir.path("in.xxu"), container({{"UPGRADE", kApp}}));
  EXPECT_EQ(movret({dir.path("in.xxu"), dir.path("out.orx")}).status, 0);
  EXPECT_EQ(readFile(dir.path("out.orx")), kApp);
}

TEST_F(Movret, UsageLineForAnyOtherNumberOfArguments) {
  writeFile(dir.path("in.xxu"), container({{"UPGRADE", kApp}}));
  const std::vector<std::vector<std::string>> commandLines = {
      {}, {dir.path("in.xxu")}, {dir.path("in.xxu"), dir.path("out.orx"), dir.path("more")}};
  for (const auto& args : commandLines) {
    Finished run = movret(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Usage : MOVRET <filename.xxu> <filename.orx>\n");
    EXPECT_FALSE(fileExists(dir.path("out.orx")));
  }
}

TEST_F(Movret, InputThatCannotBeOpened) {
  for (const std::string& input : {dir.path("missing.xxu"), dir.path("")}) {
    Finished run = movret({input, dir.path("out.orx")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Error : u file not found !\n");
    EXPECT_FALSE(fileExists(dir.path("out.orx"))) << "no output is created";
  }
}

TEST_F(Movret, OutputThatCannotBeCreated) {
  writeFile(dir.path("in.xxu"), container({{"UPGRADE", kApp}}));
  mkdir(dir.path("a-directory").c_str(), 0755);
  for (const std::string& output : {dir.path("no/such/dir/out.orx"), dir.path("a-directory")}) {
    Finished run = movret({dir.path("in.xxu"), output});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Error : ORX file could not be created !\n");
  }
}

// Containers that give no image: the output is neither created nor touched.
TEST_F(Movret, RefusedContainersLeaveTheOutputAsItWas) {
  auto licenseOnly = container({{"License", kLicense}});
  auto shortHeader = container({{"UPGRADE", {}}});
  shortHeader.resize(60);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* says;
  };
  const Case cases[] = {
      {"shorter than a header", shortHeader, "no complete section"},
      {"only a License section", licenseOnly, "no complete section"},
      {"License too long to step over", container({{"License", {}, -1, 0xFFFFFFF0}}, kApp),
       "cannot be stepped over"},
  };
  const auto earlier = patternBytes(500, 4);
  for (const Case& c : cases) {
    writeFile(dir.path("in.xxu"), c.bytes);
    Finished fresh = movret({dir.path("in.xxu"), dir.path("new.orx")});
    EXPECT_EQ(fresh.status, 1) << c.what;
    EXPECT_NE(fresh.err.find(c.says), std::string::npos) << c.what << ": " << fresh.err;
    EXPECT_FALSE(fileExists(dir.path("new.orx"))) << c.what;

    writeFile(dir.path("old.orx"), earlier);
    EXPECT_EQ(movret({dir.path("in.xxu"), dir.path("old.orx")}).status, 1) << c.what;
    EXPECT_EQ(readFile(dir.path("old.orx")), earlier) << c.what;
  }
}

TEST_F(Movret, RefusesToWriteOverItsInput) {
  auto bytes = container({{"UPGRADE", kApp}});
  writeFile(dir.path("in.xxu"), bytes);
  mkdir(dir.path("sub").c_str(), 0755);
  ASSERT_EQ(link(dir.path("in.xxu").c_str(), dir.path("hard-link.orx").c_str()), 0);
  ASSERT_EQ(symlink(dir.path("in.xxu").c_str(), dir.path("sym-link.orx").c_str()), 0);
  for (const std::string& output : {dir.path("in.xxu"), dir.path("sub/../in.xxu"),
                                    dir.path("hard-link.orx"), dir.path("sym-link.orx")}) {
    Finished run = movret({dir.path("in.xxu"), output});
    EXPECT_EQ(run.status, 1) << output;
    EXPECT_NE(run.err.find("same file"), std::string::npos) << output << ": " << run.err;
    EXPECT_EQ(readFile(dir.path("in.xxu")), bytes) << output;
  }
}

TEST_F(Movret, WritesThroughASymbolicLink) {
  writeFile(dir.path("in.xxu"), container({{"UPGRADE", kApp}}));
  writeFile(dir.path("target.orx"), {1, 2, 3});
  ASSERT_EQ(symlink(dir.path("target.orx").c_str(), dir.path("out.orx").c_str()), 0);
  EXPECT_EQ(movret({dir.path("in.xxu"), dir.path("out.orx")}).status, 0);
  EXPECT_EQ(readFile(dir.path("target.orx")), kApp);
  struct stat info {};
  ASSERT_EQ(lstat(dir.path("out.orx").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// A write that stores fewer bytes than asked, as on a full disk: a file size
// limit makes one, with the signal it would raise ignored.
TEST_F(Movret, WriteThatFailsRemovesTheIncompleteImage) {
  writeFile(dir.path("in.xxu"), container({{"UPGRADE", patternBytes(200000)}}));
  writeFile(dir.path("out.orx"), kApp);
  std::string command = "trap '' XFSZ; ulimit -f 64; exec " + program("movret") + " " +
                        dir.path("in.xxu") + " " + dir.path("out.orx");
  Finished run = runProgram({"/bin/sh", "-c", command});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("cannot write"), std::string::npos) << run.err;
  EXPECT_EQ(readFile(dir.path("out.orx")), kApp) << "the earlier output stays as it was";
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path(""))) ++entries;
  EXPECT_EQ(entries, 2u) << "nothing half-written is left beside the output";
}

}  // namespace
