#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "container/payload.h"
#include "tests/container_builder.h"
#include "tests/joined_rows.h"
#include "tests/pause.h"
#include "tests/process.h"

namespace {

using ::testing::HasSubstr;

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
      {"License with 100 bytes", container({{"License", kLicense}, {"APP", kApp}}), "APP", 300,
       256},
      {"License whatever its name length byte",
       container({{"License", kLicense, 0}, {"APP", kApp}}), "APP", 300, 256},
      {"License with an empty payload", container({{"License", {}}, {"APP", kApp}}), "APP", 300,
       156},
      {"LICENSE is no License", container({{"LICENSE", kLicense}, {"APP", kApp}}), "LICENSE", 100,
       78},
      {"license is no License", container({{"license", kLicense}}), "license", 100, 78},
      {"Licensed is no License", container({{"Licensed", kLicense}}), "Licensed", 100, 78},
      {"License followed by a non-zero byte", container({{"License", kLicense, 7, -1, false}}),
       "License!", 100, 78},
      {"only the first License is stepped over",
       container({{"License", kLicense}, {"License", kApp}, {"APP", kLicense}}), "License", 300,
       256},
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
      {"License length of 2^32 - 1",
       container({{"License", {}, -1, 0xFFFFFFFF}}, patternBytes(200)), PayloadHeader::Unsteppable},
      {"largest License that can be stepped over",
       container({{"License", {}, -1, 0x7FFFFFEF}}, patternBytes(200)), PayloadHeader::Incomplete},
  };
  for (const Case& c : cases) EXPECT_EQ(locate(c.bytes).header, c.header) << c.what;
}

class Movret : public ::testing::Test {
 protected:
  Finished movret(const std::vector<std::string>& args, const Start& start = {}) {
    std::vector<std::string> argv = {program("movret")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, {}, 120, start);
  }
  TempDir dir;
};

// 64 blocks of 512 bytes, as `ulimit -f 64` sets it: the first block of an
// image, not the next.
const Start kFileSizeLimit{.fileSizeLimit = 64 * 512};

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

// Each block is one read and one write of the whole block, wherever the
// payload starts, whether the image is kept aside or written in place; the
// last read finds the end.  The system calls that the C library makes under
// the streams are not counted, so a copy through them counts none.
TEST_F(Movret, CopiesEachBlockInOneReadAndOneWrite) {
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::size_t from;
    const char* output;
    const char* calls;
  };
  const Case cases[] = {
      {"three whole blocks, a new output", container({{"UPGRADE", patternBytes(3 * 32768)}}), 78,
       "out.orx", "read 4 write 3\n"},
      {"after a License section, with a last part block",
       container({{"License", kLicense}, {"UPGRADE", patternBytes(2 * 32768 + 5)}}), 256, "out.orx",
       "read 4 write 3\n"},
      {"in place, to a file with another link", container({{"UPGRADE", patternBytes(3 * 32768)}}),
       78, "linked.orx", "read 4 write 3\n"},
  };
  writeFile(dir.path("linked.orx"), kApp);
  ASSERT_EQ(link(dir.path("linked.orx").c_str(), dir.path("other-link.orx").c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir.path("in.xxu"), c.bytes);
    Finished run = runProgram({program("movret"), dir.path("in.xxu"), dir.path(c.output)},
                              withShim("ORVO_COUNT_CALLS=" + dir.path("calls")));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir.path(c.output)), tail(c.bytes, c.from));
    auto calls = readFile(dir.path("calls"));
    EXPECT_EQ(std::string(calls.begin(), calls.end()), c.calls);
  }
}

std::size_t entriesIn(const std::string& directory) {
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory))
    ++entries;
  return entries;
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
  const std::pair<std::string, const char*> cases[] = {
      {dir.path("no/such/dir/out.orx"), "No such file or directory"},
      {dir.path("a-directory"), "Is a directory"},
      {std::string(), "No such file or directory"},
      {dir.path(std::string(300, 'x')), "File name too long"},
  };
  for (const auto& [output, cause] : cases) {
    Finished run = movret({dir.path("in.xxu"), output});
    EXPECT_EQ(run.status, 1) << output;
    EXPECT_EQ(run.out, "Error : ORX file could not be created !\n") << output;
    // The line the program has always printed says nothing of why: stderr does.
    EXPECT_THAT(joinedRows(run.err), HasSubstr("movret: cannot create " + output + ": " + cause))
        << output;
  }
  EXPECT_EQ(entriesIn(dir.path("")), 2u) << "nothing is left beside the input";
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
    EXPECT_NE(joinedRows(fresh.err).find(c.says), std::string::npos) << c.what << ": " << fresh.err;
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
    EXPECT_NE(joinedRows(run.err).find("same file"), std::string::npos)
        << output << ": " << run.err;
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

// A write that stores fewer bytes than asked, as on a full disk: a file-size
// limit makes one, and the signal it raises is movret's to handle.  An image
// just past the limit fails only when the close writes its buffered tail.
// Each leaves an earlier output as it was, and none where there was none.
TEST_F(Movret, WriteThatFailsRemovesTheIncompleteImage) {
  struct Case {
    const char* what;
    std::size_t imageSize;
  };
  const Case cases[] = {
      {"fails in the copy", 200000},
      {"fails at the close", 64 * 512 + 100},
  };
  for (const Case& c : cases) {
    for (bool earlier : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (earlier ? ", over an earlier output" : ", a new output"));
      writeFile(dir.path("in.xxu"), container({{"UPGRADE", patternBytes(c.imageSize)}}));
      std::filesystem::remove(dir.path("out.orx"));
      if (earlier) writeFile(dir.path("out.orx"), kApp);
      Finished run = movret({dir.path("in.xxu"), dir.path("out.orx")}, kFileSizeLimit);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(joinedRows(run.err).find("cannot write " + dir.path("out.orx") +
                                         ": File too large (the file-size limit"),
                std::string::npos)
          << run.err;
      if (earlier)
        EXPECT_EQ(readFile(dir.path("out.orx")), kApp) << "the earlier output stays as it was";
      else
        EXPECT_FALSE(fileExists(dir.path("out.orx")));
      EXPECT_EQ(entriesIn(dir.path("")), earlier ? 2u : 1u)
          << "nothing half-written is left beside the output";
    }
  }
}

// The image is kept where no name shows it until it is complete: whatever
// ends movret, even SIGKILL, which no handler sees, leaves nothing behind.
TEST_F(Movret, InterruptedCopyLeavesNothingBehind) {
  writeFile(dir.path("in.xxu"), container({{"UPGRADE", patternBytes(200000)}}));
  for (bool earlier : {true, false}) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGKILL}) {
      SCOPED_TRACE(std::string(strsignal(signal)) +
                   (earlier ? ", over an earlier output" : ", a new output"));
      std::filesystem::remove(dir.path("out.orx"));
      if (earlier) writeFile(dir.path("out.orx"), kApp);
      Process run({program("movret"), dir.path("in.xxu"), dir.path("out.orx")}, pauseAt("write 2"));
      ASSERT_TRUE(waitForPause(run));
      EXPECT_EQ(entriesIn(dir.path("")), earlier ? 2u : 1u)
          << "the image being written has no name yet";
      run.signal(signal);
      EXPECT_EQ(run.finish().status, 128 + signal);
      if (earlier)
        EXPECT_EQ(readFile(dir.path("out.orx")), kApp);
      else
        EXPECT_FALSE(fileExists(dir.path("out.orx")));
      EXPECT_EQ(entriesIn(dir.path("")), earlier ? 2u : 1u);
    }
  }
}

// Outputs that a file renamed into place would change: they are written in
// place, as "wb" writes them.
class MovretInPlace : public Movret {
 protected:
  void SetUp() override {
    writeFile(dir.path("in.xxu"), container({{"UPGRADE", kImage}}));
    // Open to another user, for the cases that need one.
    chmod(dir.path("").c_str(), 0755);
    chmod(dir.path("in.xxu").c_str(), 0644);
  }
  // So that the directory can be removed.
  void TearDown() override { chmod(dir.path("locked").c_str(), 0755); }
  // movret's command line as a user without root's right to write
  // anywhere: the test's own user, or for root, nobody.  Nobody runs a copy
  // in the test's directory, since the build tree may lie where only its
  // owner can enter (a home of mode 0700).  Empty, with the reason in
  // whyNot, when nobody cannot reach the test's directory either.
  std::vector<std::string> unprivilegedMovret(const std::vector<std::string>& args,
                                              std::string& whyNot) {
    std::vector<std::string> argv = {program("movret")};
    if (geteuid() == 0) {
      std::filesystem::copy_file(program("movret"), dir.path("movret"),
                                 std::filesystem::copy_options::overwrite_existing);
      chmod(dir.path("movret").c_str(), 0755);
      // A folder of its own for the copy that a write in place makes first:
      // the TMPDIR of the test may be one that only root can write to.
      mkdir(dir.path("nobody-tmp").c_str(), 0700);
      chown(dir.path("nobody-tmp").c_str(), 65534, 65534);
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
              "--clear-groups",   "/usr/bin/env",  "TMPDIR=" + dir.path("nobody-tmp"),
              dir.path("movret")};
      // Asked of a program other than movret, so that a fault of movret's
      // fails the case instead of skipping it.
      std::vector<std::string> probe(argv.begin(), argv.end() - 1);
      probe.insert(probe.end(), {"/usr/bin/test", "-r", dir.path("in.xxu")});
      if (runProgram(probe).status != 0) {
        whyNot = "nobody cannot read " + dir.path("in.xxu") +
                 ": set TMPDIR to a directory that every user may enter to run this case";
        return {};
      }
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // A writable output in a directory where no file can be created.
  std::string outputInALockedDirectory() {
    mkdir(dir.path("locked").c_str(), 0755);
    writeFile(dir.path("locked/out.orx"), kApp);
    chmod(dir.path("locked/out.orx").c_str(), 0666);
    chmod(dir.path("locked").c_str(), 0555);
    return dir.path("locked/out.orx");
  }
  const std::vector<unsigned char> kImage = patternBytes(100000, 6);
};

TEST_F(MovretInPlace, DevicesAndFifos) {
  Finished toNull = movret({dir.path("in.xxu"), "/dev/null"});
  EXPECT_EQ(toNull.status, 0) << toNull.out << toNull.err;

  Finished toStdout = movret({dir.path("in.xxu"), "/dev/stdout"});
  EXPECT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_EQ(std::vector<unsigned char>(toStdout.out.begin(), toStdout.out.end()), kImage);

  // /dev/stdout redirected to a file: that file is written, not replaced.
  writeFile(dir.path("redirected.orx"), kApp);
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(dir.path("redirected.orx").c_str(), &before), 0);
  Finished redirected =
      movret({dir.path("in.xxu"), "/dev/stdout"}, {.stdoutFile = dir.path("redirected.orx")});
  EXPECT_EQ(redirected.status, 0) << redirected.err;
  ASSERT_EQ(stat(dir.path("redirected.orx").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the shell's file was replaced by another";
  EXPECT_EQ(readFile(dir.path("redirected.orx")), kImage);

  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
  // Opened first without waiting, so a movret that never opens it fails the
  // test instead of hanging it.
  int reader = open(dir.path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Process toFifo({program("movret"), dir.path("in.xxu"), dir.path("fifo")});
  std::vector<unsigned char> received;
  for (;;) {
    pollfd ready{reader, POLLIN, 0};
    if (poll(&ready, 1, 30000) <= 0) break;
    unsigned char chunk[65536];
    ssize_t got = read(reader, chunk, sizeof chunk);
    if (got <= 0) break;
    received.insert(received.end(), chunk, chunk + got);
  }
  close(reader);
  Finished fifo = toFifo.finish();
  EXPECT_EQ(fifo.status, 0) << fifo.out << fifo.err;
  EXPECT_EQ(received, kImage);
}

TEST_F(MovretInPlace, FilesThatARenameWouldChange) {
  // A second hard link sees the new image too.
  writeFile(dir.path("linked.orx"), kApp);
  ASSERT_EQ(link(dir.path("linked.orx").c_str(), dir.path("other-link.orx").c_str()), 0);
  EXPECT_EQ(movret({dir.path("in.xxu"), dir.path("linked.orx")}).status, 0);
  EXPECT_EQ(readFile(dir.path("other-link.orx")), kImage);

  // A symbolic link to a file yet to be made: the file is made through it.
  ASSERT_EQ(symlink(dir.path("made.orx").c_str(), dir.path("dangling.orx").c_str()), 0);
  EXPECT_EQ(movret({dir.path("in.xxu"), dir.path("dangling.orx")}).status, 0);
  EXPECT_EQ(readFile(dir.path("made.orx")), kImage);
  struct stat info {};
  ASSERT_EQ(lstat(dir.path("dangling.orx").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));

  std::string whyNot;
  auto argv = unprivilegedMovret({dir.path("in.xxu"), outputInALockedDirectory()}, whyNot);
  if (argv.empty()) GTEST_SKIP() << whyNot;
  Finished run = runProgram(argv);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(readFile(dir.path("locked/out.orx")), kImage);
}

TEST_F(MovretInPlace, AnOutputOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  // Root writes a file of nobody's: it stays nobody's.
  writeFile(dir.path("theirs.orx"), kApp);
  ASSERT_EQ(chown(dir.path("theirs.orx").c_str(), 65534, 65534), 0);
  EXPECT_EQ(movret({dir.path("in.xxu"), dir.path("theirs.orx")}).status, 0);
  struct stat info {};
  ASSERT_EQ(stat(dir.path("theirs.orx").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(readFile(dir.path("theirs.orx")), kImage);

  // Nobody writes root's writable file in a sticky directory, where no
  // rename over it is permitted.
  mkdir(dir.path("sticky").c_str(), 0755);
  chmod(dir.path("sticky").c_str(), 01777);
  writeFile(dir.path("sticky/root.orx"), kApp);
  chmod(dir.path("sticky/root.orx").c_str(), 0666);
  std::string whyNot;
  auto argv = unprivilegedMovret({dir.path("in.xxu"), dir.path("sticky/root.orx")}, whyNot);
  if (argv.empty()) GTEST_SKIP() << whyNot;
  Finished run = runProgram(argv);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(readFile(dir.path("sticky/root.orx")), kImage);
}

// A copy in place that fails leaves the earlier file as it was: the image
// waits in a scratch file, and the file is written only once it is whole.
TEST_F(MovretInPlace, WriteThatFailsLeavesTheEarlierFileAsItWas) {
  writeFile(dir.path("in.xxu"), container({{"UPGRADE", patternBytes(200000)}}));

  Finished full = movret({dir.path("in.xxu"), "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_THAT(joinedRows(full.err), HasSubstr("cannot write /dev/full: No space left on device"));
  EXPECT_THAT(joinedRows(full.err), HasSubstr("is not a regular file"));

  writeFile(dir.path("linked.orx"), kApp);
  ASSERT_EQ(link(dir.path("linked.orx").c_str(), dir.path("other-link.orx").c_str()), 0);
  Finished linked = movret({dir.path("in.xxu"), dir.path("linked.orx")}, kFileSizeLimit);
  EXPECT_EQ(linked.status, 1);
  EXPECT_THAT(joinedRows(linked.err), HasSubstr("File too large"));
  EXPECT_THAT(joinedRows(linked.err),
              HasSubstr("the earlier image " + dir.path("linked.orx") + " is as it was"));
  EXPECT_EQ(readFile(dir.path("other-link.orx")), kApp);

  // The shell's redirection target, reached through /dev/stdout or a
  // descriptor's name, stays the shell's.
  for (const char* name : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
    SCOPED_TRACE(name);
    Finished redirected =
        runProgram({program("movret"), dir.path("in.xxu"), name}, {}, 120,
                   {.stdoutFile = dir.path("redirected.orx"), .fileSizeLimit = 64 * 512});
    EXPECT_EQ(redirected.status, 1);
    EXPECT_TRUE(fileExists(dir.path("redirected.orx"))) << "the shell's file was removed";
    EXPECT_THAT(joinedRows(redirected.err), HasSubstr("is as it was"));
  }

  if (geteuid() == 0) {
    writeFile(dir.path("theirs.orx"), kApp);
    ASSERT_EQ(chown(dir.path("theirs.orx").c_str(), 65534, 65534), 0);
    Finished theirs = movret({dir.path("in.xxu"), dir.path("theirs.orx")}, kFileSizeLimit);
    EXPECT_EQ(theirs.status, 1);
    EXPECT_THAT(joinedRows(theirs.err),
                HasSubstr("the earlier image " + dir.path("theirs.orx") + " is as it was"));
    EXPECT_EQ(readFile(dir.path("theirs.orx")), kApp);
  }

  std::string whyNot;
  auto argv = unprivilegedMovret({dir.path("in.xxu"), outputInALockedDirectory()}, whyNot);
  if (argv.empty()) GTEST_SKIP() << whyNot;
  std::vector<unsigned char> earlier = readFile(dir.path("locked/out.orx"));
  Finished locked = runProgram(argv, {}, 120, kFileSizeLimit);
  EXPECT_EQ(locked.status, 1);
  EXPECT_THAT(joinedRows(locked.err), HasSubstr("is as it was"));
  EXPECT_EQ(readFile(dir.path("locked/out.orx")), earlier);
}

TEST_F(MovretInPlace, InterruptedCopyLeavesTheEarlierFileAsItWas) {
  writeFile(dir.path("in.xxu"), container({{"UPGRADE", patternBytes(200000)}}));
  writeFile(dir.path("linked.orx"), kApp);
  ASSERT_EQ(link(dir.path("linked.orx").c_str(), dir.path("other-link.orx").c_str()), 0);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    Process run({program("movret"), dir.path("in.xxu"), dir.path("linked.orx")},
                pauseAt("write 2"));
    ASSERT_TRUE(waitForPause(run)) << signal;
    run.signal(signal);
    Finished interrupted = run.finish();
    EXPECT_EQ(interrupted.status, 128 + signal);
    EXPECT_EQ(readFile(dir.path("other-link.orx")), kApp) << signal;
  }
}

// make_container, which the demo and the kernel tests write their
// containers with: one section per argument, in order, each payload the
// file's bytes; a wrong command line or a payload it cannot read writes
// nothing.
TEST(MakeContainer, WritesOneSectionPerArgument) {
  TempDir dir;
  const auto image = patternBytes(70000, 4);
  writeFile(dir.path("terms"), kLicense);
  writeFile(dir.path("image"), image);
  writeFile(dir.path("empty"), {});
  struct Case {
    const char* what;
    std::vector<std::string> sections;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"a License, then the image",
       {"License=" + dir.path("terms"), "UPGRADE=" + dir.path("image")},
       container({{"License", kLicense}, {"UPGRADE", image}})},
      {"an application alone", {"DEMO=" + dir.path("image")}, container({{"DEMO", image}})},
      {"an empty payload", {"APP=" + dir.path("empty")}, container({{"APP", {}}})},
      {"a path with = in it", {"APP=" + dir.path("terms=")}, container({{"APP", kApp}})},
  };
  writeFile(dir.path("terms="), kApp);
  for (const Case& c : cases) {
    std::vector<std::string> argv{program("make_container"), dir.path("out")};
    argv.insert(argv.end(), c.sections.begin(), c.sections.end());
    Finished run = runProgram(argv);
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
    EXPECT_EQ(readFile(dir.path("out")), c.bytes) << c.what;
  }
  // What movret makes of the first, as the demo converts it.
  EXPECT_EQ(runProgram({program("make_container"), dir.path("sample.xxu"),
                        "License=" + dir.path("terms"), "UPGRADE=" + dir.path("image")})
                .status,
            0);
  EXPECT_EQ(runProgram({program("movret"), dir.path("sample.xxu"), dir.path("sample.orx")}).status,
            0);
  EXPECT_EQ(readFile(dir.path("sample.orx")), image);
}

TEST(MakeContainer, RefusesWhatItCannotWrite) {
  TempDir dir;
  writeFile(dir.path("image"), kApp);
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"no section", {dir.path("out")}, 2, "usage: make_container OUTPUT NAME=PAYLOAD..."},
      {"a section without =", {dir.path("out"), "APP"}, 2, "APP is not NAME=PAYLOAD"},
      {"a section without a name", {dir.path("out"), "=image"}, 2, "=image is not NAME=PAYLOAD"},
      {"a payload that is not there",
       {dir.path("out"), "APP=" + dir.path("missing")},
       1,
       "cannot read " + dir.path("missing") + ": No such file or directory"},
      {"an output it cannot create",
       {dir.path("no/out"), "APP=" + dir.path("image")},
       1,
       "cannot write " + dir.path("no/out") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{program("make_container")};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    Finished run = runProgram(argv);
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.what;
    EXPECT_FALSE(fileExists(dir.path("out"))) << c.what;
  }
}

}  // namespace
