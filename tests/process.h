// Running the kit's programs from tests: capture their output, bound their
// run time, and wait on events rather than on the clock.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "wire/wire.h"

struct Finished {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  double seconds = 0;
  double cpuSeconds = 0;   // the processor time it used, in user space and in the kernel
  double userSeconds = 0;  // of it, in user space
};

// Which of a program's streams go to a terminal instead of a pipe.  The
// terminal passes bytes as they are written (no "\n" to "\r\n"); with both
// on it, everything comes in `out`, in the order it was written.
enum class Terminal { None, Stderr, StdoutAndStderr };

// What a program is started with besides its arguments and environment,
// set in the child itself so that no path ever passes through a shell.
// Whatever is left unset is the test's own.
struct Start {
  std::string directory{};      // its working directory
  std::string stdoutFile{};     // the file its stdout goes to, opened as a shell's `>` opens it
  long fileSizeLimit = -1;      // in bytes, as `ulimit -f` sets it in blocks of 512
  long addressSpaceLimit = -1;  // in bytes, as `ulimit -v` sets it in KiB
  int umask = -1;
  int processor = -1;  // the one processor it may run on
  Terminal terminal = Terminal::None;
};

class Process {
 public:
  // env holds NAME=VALUE settings added to the test's own environment;
  // "NAME=" alone removes NAME.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          const Start& start = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Blocks until the process has printed a whole line on stdout, or the
  // bound runs out (then returns what it has).
  std::string readLine(double boundSeconds = 60);
  void signal(int number);
  // Stops the output to the process's terminal, or lets it go on, as the
  // keys for XOFF and XON do: its writes there block while it is held.
  void holdTerminalOutput(bool held);
  pid_t pid() const { return pid_; }
  // Waits for the end, killing the process if the bound runs out.
  Finished finish(double boundSeconds = 120);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int terminal_ = -1;  // the master end of its terminal: out_ or err_
  std::string outSoFar_;
  std::string errSoFar_;
  double started_ = 0;
};

Finished runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                    double boundSeconds = 120, const Start& start = {});

// The full path of one of the kit's programs.
std::string program(const std::string& name);

// A fresh directory, removed with its contents at the end of the test.  Its
// name, orvotest.PID.XXXXXX, carries the test's process: a test killed on
// its time-out runs no destructor, and the next one removes what it left.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Removes this user's orvotest.PID.* folders whose process has ended, and
// tells how many.  A folder whose process lives on is left alone, so that
// tests may run side by side.
int removeTempDirsOfEndedProcesses();

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> readFile(const std::string& path);
bool fileExists(const std::string& path);
// The names in a folder, "." and ".." left out; none if it cannot be read.
std::vector<std::string> directoryEntries(const std::string& dir);

struct Transfer {
  Finished sender;
  Finished device;
};

// Starts orvosim (with deviceOptions before the wire) on a wire in dir, waits
// until it is listening, runs the sender on it, and collects both.
Transfer runTransfer(const TempDir& dir, const std::vector<std::string>& senderArgv,
                     const std::vector<std::string>& deviceOptions = {},
                     const std::vector<std::string>& senderEnv = {},
                     Terminal senderTerminal = Terminal::None);

// The progress figures a sender prints for a block of NbLu bytes sent from
// two halves of halfSize bytes, with the line break that ends them.
std::string progressLine(long NbLu, long halfSize);

// Bytes of a given length with a pattern that shows misplaced blocks.
std::vector<unsigned char> patternBytes(std::size_t length, unsigned seed = 1);

// Waits, at most boundSeconds, for the other side to pull a line: true once
// it does.
bool awaitPull(wire::Wire& link, double boundSeconds = 60);

// The other side's drive as it stands now, past every value not read yet.
inline std::uint8_t latestDrive(wire::Wire& link) {
  std::uint8_t drive = link.peer();
  for (std::uint32_t k = 0; k < 2 * wire::kRingSize; ++k) drive = link.peer();
  return drive;
}
