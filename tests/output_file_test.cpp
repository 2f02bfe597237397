// What an output in place and an output kept aside leave when the write
// fails or the program is killed, on file systems that a test mounts for
// itself in a private mount namespace: a full tmpfs, an ext4 image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "tests/container_builder.h"
#include "tests/joined_rows.h"
#include "tests/private_mounts.h"
#include "tests/process.h"

namespace {

using ::testing::HasSubstr;

std::vector<std::string> leftoversIn(const std::string& dir, const std::string& program) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("." + program + ".", 0) == 0) found.push_back(name);
  }
  return found;
}

// The case: a file with a second link on a file system too small
// for the new image.  The space is looked for before a byte is written.
TEST(FullFileSystem, AnEarlierFileInPlaceIsKeptWhole) {
  TempDir dir;
  PrivateMounts mounts;
  if (!mounts.whyNot().empty()) GTEST_SKIP() << mounts.whyNot();
  ASSERT_TRUE(mounts.tmpfs(dir.path("small"), "64k"));
  writeFile(dir.path("big.xxu"), container({{"UPGRADE", patternBytes(300000, 3)}}));
  const auto earlier = patternBytes(40000, 4);
  writeFile(dir.path("small/mine.orx"), earlier);
  ASSERT_EQ(link(dir.path("small/mine.orx").c_str(), dir.path("small/l").c_str()), 0);

  Finished run = runProgram({program("movret"), dir.path("big.xxu"), dir.path("small/mine.orx")});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(joinedRows(run.err), HasSubstr("No space left on device"));
  EXPECT_THAT(joinedRows(run.err),
              HasSubstr("the earlier image " + dir.path("small/mine.orx") + " is as it was"));
  EXPECT_EQ(readFile(dir.path("small/mine.orx")), earlier);
  EXPECT_EQ(readFile(dir.path("small/l")), earlier);
  EXPECT_EQ(leftoversIn(dir.path("small"), "movret"), std::vector<std::string>{});
}

// A replaced file keeps its group as well as its mode.
TEST(ReplacedFile, KeepsItsGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file a group of its choosing";
  TempDir dir;
  writeFile(dir.path("in.xxu"), container({{"UPGRADE", patternBytes(1000)}}));
  writeFile(dir.path("out.orx"), patternBytes(10));
  ASSERT_EQ(chown(dir.path("out.orx").c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(dir.path("out.orx").c_str(), 0640), 0);
  Finished run = runProgram({program("movret"), dir.path("in.xxu"), dir.path("out.orx")});
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat info {};
  ASSERT_EQ(stat(dir.path("out.orx").c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, 65534u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(dir.path("out.orx")), patternBytes(1000));
}

pid_t endedProcess() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

// What a SIGKILL left beside an output is swept by the next run in that
// directory, and only that: a live process's names, another user's, and
// names of another shape stay.
TEST(Leftovers, OfEndedProcessesAreSweptByTheNextRun) {
  TempDir dir;
  writeFile(dir.path("in.xxu"), container({{"UPGRADE", patternBytes(1000)}}));
  std::string ended = std::to_string(endedProcess());
  std::string live = std::to_string(getpid());
  const std::vector<std::string> swept = {".movret." + ended + ".0",
                                          ".movret." + ended + ".Ab3xQz"};
  std::vector<std::string> kept = {".movret." + live + ".0", ".movret.x" + ended + ".0",
                                   ".movret." + ended, ".orvosim." + ended + ".0"};
  for (const auto& name : swept) writeFile(dir.path(name), patternBytes(100));
  for (const auto& name : kept) writeFile(dir.path(name), patternBytes(100));
  if (geteuid() == 0) {
    std::string theirs = ".movret." + ended + ".1";
    writeFile(dir.path(theirs), patternBytes(100));
    ASSERT_EQ(chown(dir.path(theirs).c_str(), 65534, 65534), 0);
    kept.push_back(theirs);
  }
  ASSERT_EQ(runProgram({program("movret"), dir.path("in.xxu"), dir.path("out.orx")}).status, 0);
  for (const auto& name : swept) EXPECT_FALSE(fileExists(dir.path(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fileExists(dir.path(name))) << name;
}

// movret killed at random moments while it replaces a large image: the
// output is always the earlier image or the new one, whole, and no hidden
// copy outlives the next run.  On ext4 the rename over a file waits for the
// new data to reach the disk unless it is already there.
class KilledMidReplace : public ::testing::TestWithParam<const char*> {};

TEST_P(KilledMidReplace, LeavesTheOldOrTheNewImageAndNothingElse) {
  TempDir dir;
  PrivateMounts mounts;
  if (!mounts.whyNot().empty()) GTEST_SKIP() << mounts.whyNot();
  std::string fs = GetParam();
  std::string where = dir.path("fs");
  if (fs == "tmpfs") {
    ASSERT_TRUE(mounts.tmpfs(where, "128m"));
  } else if (std::string why = mounts.ext4(dir.path("ext4.img"), where, 160); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto image = patternBytes(24 << 20, 5);
  const auto earlier = patternBytes(24 << 20, 6);
  writeFile(where + "/big.xxu", container({{"UPGRADE", image}}));
  writeFile(where + "/good.orx", earlier);
  const std::vector<std::string> argv = {program("movret"), where + "/big.xxu",
                                         where + "/good.orx"};

  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(runProgram(argv).status, 0);
  auto whole = std::chrono::steady_clock::now() - started;
  std::mt19937 random(12345);
  std::uniform_int_distribution<long long> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count() * 5 / 4);
  int killsThatLeftACopy = 0;
  std::set<std::string> copiesSeen;
  for (int kill = 0; kill < 30; ++kill) {
    writeFile(where + "/good.orx", earlier);
    Process run(argv);
    // A moment chosen at random, not a wait for anything.
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    run.signal(SIGKILL);
    run.finish();
    auto now = readFile(where + "/good.orx");
    EXPECT_TRUE(now == earlier || now == image)
        << "kill " << kill << ": " << now.size() << " bytes";
    // The aside name lives for a link and a rename once the data is on
    // the disk: a kill can hardly find it, though on a busy machine one
    // may, and the next run sweeps it.  A copy written under that name
    // would be found by most kills.
    if (fs == "ext4") {
      bool leftOne = false;
      for (const auto& name : leftoversIn(where, "movret"))
        leftOne |= copiesSeen.insert(name).second;
      killsThatLeftACopy += leftOne;
    }
  }
  EXPECT_LE(killsThatLeftACopy, 5) << "kills of 30 that found a named copy";
  ASSERT_EQ(runProgram(argv).status, 0);
  EXPECT_EQ(leftoversIn(where, "movret"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(OnEachFileSystem, KilledMidReplace, ::testing::Values("tmpfs", "ext4"));

}  // namespace
