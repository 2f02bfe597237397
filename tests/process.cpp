/*
 * Starts the programs under test, gathers what they print and reports how they ended, and provides
 * the folders, files and byte patterns the tests work with. A Process forks a child with its own
 * environment, limits and output ends; pump moves the child's output into two buffers, from which
 * readLine takes lines while the child runs and finish takes the rest. finish reaps the child and
 * is called once, at the end; a Process destroyed without it kills its child. runTransfer joins
 * two such processes, a device and a sender, over a link in the test's folder.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "common/clock.h"

extern char** environ;

namespace {

// Reads what is there on the pipes, waiting at most `wait` seconds.
// Returns false once both are closed.
bool pump(int& out, int& err, std::string& outText, std::string& errText, double wait) {
  // A stream that has closed is marked by -1 and left out. A true result does not mean that data
  // came: a time-out or an interrupted poll returns true as well, so callers loop against a
  // deadline of their own.
  pollfd fds[2];
  int count = 0;
  if (out >= 0) fds[count++] = {out, POLLIN, 0};
  if (err >= 0) fds[count++] = {err, POLLIN, 0};
  if (count == 0) return false;
  int ready = poll(fds, count, static_cast<int>(wait * 1000));
  if (ready <= 0) return true;
  for (int k = 0; k < count; ++k) {
    // Any event leads to a read, a hang-up too: what the child wrote before it ended is still
    // there to be taken.
    if (fds[k].revents == 0) continue;
    char buffer[65536];
    ssize_t got = read(fds[k].fd, buffer, sizeof buffer);
    bool isOut = fds[k].fd == out;
    if (got > 0) {
      (isOut ? outText : errText).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      // A pipe ends with a read of 0, a pseudo-terminal on Linux with EIO once its far end is
      // closed; both land here. An interrupted read leaves the stream open for the next call.
      close(fds[k].fd);
      (isOut ? out : err) = -1;
    }
  }
  return true;
}

}  // namespace

namespace {

// A pseudo-terminal whose far end passes bytes through untouched.
struct Pty {
  int master = -1;
  int slave = -1;
};

// The far end can be opened after grantpt and unlockpt have run, not before. O_NOCTTY keeps it
// from becoming the test process's controlling terminal.
Pty openPty() {
  Pty pty;
  pty.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0)
    throw std::runtime_error("no pseudo-terminal");
  pty.slave = open(ptsname(pty.master), O_RDWR | O_NOCTTY);
  if (pty.slave < 0) throw std::runtime_error("cannot open the pseudo-terminal's end");
  termios mode{};
  tcgetattr(pty.slave, &mode);
  // With output processing on, the terminal would turn each "\n" into "\r\n", and the text would
  // no longer match what the program wrote.
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(pty.slave, TCSANOW, &mode);
  return pty;
}

}  // namespace

// The environment is put together before the fork, later sources replacing earlier ones: the
// inherited one, the test's defaults, then env. The child then sets up its outputs and limits and
// becomes the program; the parent keeps the reading ends.
Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const Start& start) {
  const Terminal terminal = start.terminal;
  std::map<std::string, std::string> settings;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) settings[text.substr(0, equals)] = text.substr(equals + 1);
  }
  // The tests say which link a program uses; nothing leaks in from outside.
  settings.erase("ORVO_LINK");
  settings.erase("ORVO_TIMEOUT");
  // A terminal of the test's is one that takes the live line's codes,
  // whatever terminal the tests themselves run on, unless a test says.
  if (terminal != Terminal::None) settings["TERM"] = "xterm";
  for (const auto& setting : env) {
    // Split at the first '=', so "ASAN_OPTIONS=verify_asan_link_order=0" sets ASAN_OPTIONS to
    // "verify_asan_link_order=0". A setting with nothing after the '=' removes the variable.
    auto equals = setting.find('=');
    std::string name = setting.substr(0, equals);
    std::string value = setting.substr(equals + 1);
    if (value.empty())
      settings.erase(name);
    else
      settings[name] = value;
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : settings) envText.push_back(name + "=" + value);

  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
  Pty pty;
  if (terminal != Terminal::None) pty = openPty();
  started_ = monotonicSeconds();
  pid_ = fork();
  if (pid_ == 0) {
    // Stderr goes to the terminal in both terminal modes, stdout in just one of them; whatever is
    // not on the terminal goes to its pipe.
    dup2(terminal == Terminal::StdoutAndStderr ? pty.slave : outPipe[1], 1);
    dup2(terminal != Terminal::None ? pty.slave : errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (terminal != Terminal::None) {
      close(pty.master);
      close(pty.slave);
    }
    if (!start.stdoutFile.empty()) {
      // Replaces whichever stdout was chosen above. The file is opened before the change of
      // directory and of umask, so a relative path and the file's mode follow the test process.
      // Status 126 means that this preparation failed, 127 that the program could not be started.
      int file = open(start.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (file < 0 || dup2(file, 1) < 0) _exit(126);
      close(file);
    }
    if (!start.directory.empty() && chdir(start.directory.c_str()) != 0) _exit(126);
    // A negative limit means none is set; 0 is a real limit.
    if (start.fileSizeLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(start.fileSizeLimit),
                   static_cast<rlim_t>(start.fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    if (start.addressSpaceLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(start.addressSpaceLimit),
                   static_cast<rlim_t>(start.addressSpaceLimit)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    if (start.umask >= 0) ::umask(static_cast<mode_t>(start.umask));
    if (start.processor >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(start.processor, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(126);
    }
    // The pointers refer to the strings in argv and envText, which live on in the child until
    // execve. There is no search of PATH: argv[0] must be a path, and a relative one counts from
    // start.directory.
    std::vector<char*> args, envp;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const auto& entry : envText) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its copies of the writing ends, or the pipes would never report their
  // end, even after the child is gone.
  close(outPipe[1]);
  close(errPipe[1]);
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (terminal == Terminal::None) return;
  close(pty.slave);
  // The same descriptor as out_ or err_ below, not a second owner: it is closed through those.
  terminal_ = pty.master;
  // With both outputs on the terminal the two streams arrive mixed in out_, and err_ stays closed,
  // so nothing the program prints appears as stderr.
  if (terminal == Terminal::StdoutAndStderr) {
    close(out_);
    close(err_);
    out_ = pty.master;
    err_ = -1;
  } else {
    close(err_);
    err_ = pty.master;
  }
}

Process::~Process() {
  // pid_ is still set when finish was not called, for instance when a test left early. The wait
  // reaps the child, so that no zombie stays behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

// Returns a line with its newline and keeps the rest for the next call: from "a\nb" it gives "a\n"
// and holds "b". At the bound or the end of output it returns what there is, perhaps nothing; a
// blank line is "\n", so an empty result is never a line. Stderr is gathered meanwhile, so that a
// full pipe does not block the program.
std::string Process::readLine(double boundSeconds) {
  double deadline = monotonicSeconds() + boundSeconds;
  while (outSoFar_.find('\n') == std::string::npos && monotonicSeconds() < deadline) {
    if (!pump(out_, err_, outSoFar_, errSoFar_, deadline - monotonicSeconds())) break;
  }
  auto newline = outSoFar_.find('\n');
  std::string line = outSoFar_.substr(0, newline == std::string::npos ? newline : newline + 1);
  outSoFar_.erase(0, line.size());
  return line;
}

void Process::signal(int number) {
  // After finish pid_ is -1, and kill with -1 would signal every process this user may signal.
  if (pid_ > 0) kill(pid_, number);
}

void Process::holdTerminalOutput(bool held) {
  if (terminal_ < 0) throw std::logic_error("the process has no terminal");
  // The flow of output is the far end's: the master end's own is the input.
  int far = open(ptsname(terminal_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  bool done = far >= 0 && tcflow(far, held ? TCOOFF : TCOON) == 0;
  // Kept before close can change errno.
  int failure = errno;
  if (far >= 0) close(far);
  if (!done)
    throw std::runtime_error(std::string("cannot hold the terminal's output: ") +
                             std::strerror(failure));
}

Finished Process::finish(double boundSeconds) {
  double deadline = monotonicSeconds() + boundSeconds;
  while (monotonicSeconds() < deadline &&
         pump(out_, err_, outSoFar_, errSoFar_, deadline - monotonicSeconds())) {
  }
  Finished result;
  int status = 0;
  // The pipes close a moment before the process is gone: wait for its end.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    // The descriptor becomes readable when the process ends, without reaping it, so wait4 below
    // still gets the status and the usage. A negative time-out would make poll wait for ever,
    // hence the 0.
    pollfd exited{pidfd, POLLIN, 0};
    double left = deadline - monotonicSeconds();
    poll(&exited, 1, left > 0 ? static_cast<int>(left * 1000) : 0);
    close(pidfd);
  }
  rusage usage{};
  // 0 means still running. That also covers a program that closed its outputs and went on; it is
  // killed and reported with status 137, 128 plus SIGKILL's 9.
  if (wait4(pid_, &status, WNOHANG, &usage) == 0) {
    kill(pid_, SIGKILL);
    wait4(pid_, &status, 0, &usage);
    errSoFar_ += "\n[killed: still running after the test's bound]\n";
  }
  auto seconds = [](const timeval& time) { return double(time.tv_sec) + time.tv_usec / 1e6; };
  result.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  result.userSeconds = seconds(usage.ru_utime);
  // The process is reaped and its number may be given to another, so signal and the destructor
  // must leave it alone.
  pid_ = -1;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Lines already taken by readLine are not repeated here.
  result.out = outSoFar_;
  result.err = errSoFar_;
  result.seconds = monotonicSeconds() - started_;
  return result;
}

Finished runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    double boundSeconds, const Start& start) {
  Process process(argv, env, start);
  return process.finish(boundSeconds);
}

std::string program(const std::string& name) { return std::string(ORVO_BIN_DIR) + "/" + name; }

namespace {

// TempDir writes names of the form prefix, pid, dot, six characters, and makerOf reads them back;
// the two must agree.
constexpr char kTempDirPrefix[] = "orvotest.";

// The process that made the folder `name`, or 0 where the name is none of
// ours.
pid_t makerOf(const std::string& name) {
  if (name.rfind(kTempDirPrefix, 0) != 0) return 0;
  const char* digits = name.c_str() + sizeof kTempDirPrefix - 1;
  // strtol would also accept leading spaces or a sign.
  if (*digits < '0' || *digits > '9') return 0;
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(digits, &end, 10);
  // "orvotest.123.abcdef" gives 123, while "orvotest.123" gives 0 for want of the second dot. The
  // cast back catches a number too large for pid_t.
  if (errno != 0 || *end != '.' || pid <= 0 || pid != static_cast<pid_t>(pid)) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

// Goes by the pid in each folder's name and removes the folder when kill reports ESRCH for it.
// Other errors keep the folder: EPERM, for one, means that the process exists under another user.
int removeTempDirsOfEndedProcesses() {
  std::error_code error;
  std::filesystem::path parent = std::filesystem::temp_directory_path(error);
  if (error) return 0;
  int removed = 0;
  // Others' folders come and go meanwhile: nothing here may throw.
  for (std::filesystem::directory_iterator entry(parent, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::filesystem::path& path = entry->path();
    pid_t maker = makerOf(path.filename().string());
    if (maker == 0 || maker == getpid()) continue;
    // Only a folder of this user's, never what a link points to.
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != getuid())
      continue;
    // A pid taken again by a newer process keeps the folder until that one ends too.
    if (kill(maker, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    if (std::filesystem::remove_all(path, ignored) > 0) ++removed;
  }
  return removed;
}

TempDir::TempDir() {
  // A static's initializer runs once, so the sweep comes before the process's first folder and is
  // not repeated for later ones.
  [[maybe_unused]] static const int swept = removeTempDirsOfEndedProcesses();
  std::string parent = std::filesystem::temp_directory_path().string();
  std::string pattern = parent + "/" + kTempDirPrefix + std::to_string(getpid()) + ".XXXXXX";
  // mkdtemp writes the real name over the X's in pattern itself, which is why dir_ is set
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make a test folder in " + parent + ": " +
                             std::strerror(errno) +
                             "; set TMPDIR to a directory this user may write");
  dir_ = pattern;
}

TempDir::~TempDir() {
  // A destructor must not throw. What cannot be removed now is left to the sweep of a later test
  // process.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty; fileExists tells a missing file from an empty one.
std::vector<unsigned char> readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

// The order is whatever the file system gives, so compare the names without regard to it.
std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(dir, error), end; !error && entry != end;
       entry.increment(error))
    names.push_back(entry->path().filename().string());
  return names;
}

Transfer runTransfer(const TempDir& dir, const std::vector<std::string>& senderArgv,
                     const std::vector<std::string>& deviceOptions,
                     const std::vector<std::string>& senderEnv, Terminal senderTerminal) {
  std::string wirePath = dir.path("wire");
  // orvosim waits for its first sender for ever unless told otherwise: a
  // sender that never comes must not hold the test up longer than the
  // test's own time-out for the device.
  std::string firstWait = "60";
  for (std::size_t k = 0; k + 1 < deviceOptions.size(); ++k)
    if (deviceOptions[k] == "--timeout") firstWait = deviceOptions[k + 1];
  std::vector<std::string> deviceArgv = {program("orvosim"), "--first-wait", firstWait};
  deviceArgv.insert(deviceArgv.end(), deviceOptions.begin(), deviceOptions.end());
  deviceArgv.push_back(wirePath);
  Process device(deviceArgv);
  // The sender starts after the device has said it is waiting. That line is taken here, so on
  // success it is not in device.out; on failure it is put back in front, and the sender's result
  // stays as it was initialized.
  std::string ready = device.readLine();
  Transfer result;
  if (ready.find("waiting for a sender") == std::string::npos) {
    result.device = device.finish();
    result.device.out = ready + result.device.out;
    return result;
  }
  // senderEnv comes after the link, so a test can replace or, with an empty value, remove
  // ORVO_LINK.
  std::vector<std::string> env = {"ORVO_LINK=" + wirePath};
  env.insert(env.end(), senderEnv.begin(), senderEnv.end());
  result.sender = runProgram(senderArgv, env, 120, {.terminal = senderTerminal});
  result.device = device.finish();
  return result;
}

// The figures one block prints, one per 1024 bytes begun: 65536 bytes give 0 to 63, 32769 give 0
// to 32, and none give just the newline. The 32 added in the second half is 32768 / 1024, so the
// count runs on without a gap for that halfSize.
std::string progressLine(long NbLu, long halfSize) {
  std::string line;
  char figure[32];
  for (long i = 0; i < std::min(NbLu, halfSize); i += 1024) {
    std::snprintf(figure, sizeof figure, "%ld/64\r", i / 1024);
    line += figure;
  }
  for (long i = 0; i < NbLu - halfSize; i += 1024) {
    std::snprintf(figure, sizeof figure, "%ld/64\r", i / 1024 + 32);
    line += figure;
  }
  return line + "\n";
}

// The same length and seed give the same bytes in each run. The byte is taken from bits 16 to 23
// because the lowest bits of such a generator repeat after a short cycle.
std::vector<unsigned char> patternBytes(std::size_t length, unsigned seed) {
  std::vector<unsigned char> bytes(length);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(state >> 16);
  }
  return bytes;
}

// Polls without sleeping until the peer's lines leave kReleased; false when the bound passes
// first.
bool awaitPull(wire::Wire& link, double boundSeconds) {
  double deadline = monotonicSeconds() + boundSeconds;
  while (link.peer() == wire::kReleased)
    if (monotonicSeconds() > deadline) return false;
  return true;
}
