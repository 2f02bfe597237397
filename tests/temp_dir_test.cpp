// The test's own folders: one left by a test killed on its time-out is
// removed by the next test, and never one whose test still runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "tests/process.h"

namespace {

// A process that makes a TempDir, puts a file in it and waits to be killed,
// as a test that hangs until CTest kills it.
struct HangingTest {
  pid_t pid = -1;
  std::string folder;

  HangingTest() {
    int toParent[2];
    if (pipe(toParent) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(toParent[0]);
      TempDir dir;
      writeFile(dir.path("file"), {1, 2, 3});
      std::string made = dir.path("");
      if (write(toParent[1], made.data(), made.size()) != static_cast<ssize_t>(made.size()))
        _exit(1);
      close(toParent[1]);
      for (;;) pause();
    }
    close(toParent[1]);
    // The whole path, once the child closes its end; nothing if it failed.
    char buffer[4096];
    ssize_t got;
    while ((got = read(toParent[0], buffer, sizeof buffer)) > 0)
      folder.append(buffer, static_cast<std::size_t>(got));
    close(toParent[0]);
  }

  void kill() {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  ~HangingTest() {
    if (pid > 0) kill();
  }
};

TEST(TempDir, AKilledTestsFolderIsRemovedAndALiveOnesIsNot) {
  TempDir mine;
  writeFile(mine.path("file"), {4});
  HangingTest hanging;
  ASSERT_GT(hanging.pid, 0);
  ASSERT_FALSE(hanging.folder.empty()) << "the hanging test made no folder";
  ASSERT_TRUE(fileExists(hanging.folder + "file"));

  removeTempDirsOfEndedProcesses();
  EXPECT_TRUE(fileExists(hanging.folder + "file")) << "removed while its test still ran";

  hanging.kill();
  // A test starting meanwhile in another process may sweep it first.
  removeTempDirsOfEndedProcesses();
  EXPECT_FALSE(fileExists(hanging.folder)) << "left behind by a killed test";
  EXPECT_TRUE(fileExists(mine.path("file"))) << "this test's own folder was removed";
}

}  // namespace
