// Every signal whose default ends a program runs the armed clean-up first,
// and then ends the program by that signal.
#include "common/signals.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <vector>

namespace {

// Every signal whose default ends a program, as signal(7) lists them, but
// SIGKILL and SIGSTOP, which no program can catch.
std::vector<int> signalsThatEndAProgram() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                              SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                              SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                              SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own handlers report these as faults of the program.
  std::erase_if(signals, [](int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
  });
#endif
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) signals.push_back(signal);
  return signals;
}

int cleanedUp = -1;  // the pipe the child's clean-up writes to

void sayCleanedUp(std::intptr_t) {
  char done = 'x';
  (void)write(cleanedUp, &done, 1);
}

TEST(EndingSignals, EachRunsTheCleanUpAndEndsTheProgramByItself) {
  for (int signal : signalsThatEndAProgram()) {
    SCOPED_TRACE(strsignal(signal));
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      cleanedUp = done[1];
      armOnSignals(sayCleanedUp, 0);
      char armed = 'a';
      (void)write(ready[1], &armed, 1);
      for (;;) pause();
    }
    close(ready[1]);
    close(done[1]);
    char armed = 0;
    ASSERT_EQ(read(ready[0], &armed, 1), 1);
    kill(child, signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    char said = 0;
    EXPECT_EQ(read(done[0], &said, 1), 1) << "the clean-up did not run";
    close(ready[0]);
    close(done[0]);
  }
}

// A signal the program was started with ignored stays ignored.
TEST(EndingSignals, OneInheritedAsIgnoredStaysIgnored) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGVTALRM, SIG_IGN);
    armOnSignals(sayCleanedUp, 0);
    raise(SIGVTALRM);
    _exit(7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

}  // namespace
