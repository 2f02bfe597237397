// Preloaded (LD_PRELOAD) into one of the kit's programs by a test, it holds
// the program at a known point of its run, so that the test can act there:
// at the Nth call of fread, fwrite or fclose on a file other than the
// console, or of read or write on a descriptor other than the standard
// three, as ORVO_PAUSE_AT names it ("fread 4", "fclose 1", "write 2"), it
// prints "paused" on stdout and waits for SIGWINCH, which ends no program,
// before it makes the call.  Every other signal acts as it would.
// ORVO_FAIL_AT ("fread 3") names a call of fread to fail instead, as a read
// error of the disk fails it.  With ORVO_COUNT_CALLS set to a file, it
// writes there as the program ends how many calls of read and write the
// program itself made on descriptors other than the standard three ("read
// 513 write 512"); the C library's own calls, under fread and fwrite, are
// not counted.
#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void pauseAt(const char* function, bool console) {
  static const char* setting = std::getenv("ORVO_PAUSE_AT");
  static long calls = 0;
  if (setting == nullptr || console) return;
  std::size_t length = std::strlen(function);
  if (std::strncmp(setting, function, length) != 0 || setting[length] != ' ') return;
  if (++calls != std::atol(setting + length + 1)) return;
  // Blocked before the test can know of the pause, so a SIGWINCH sent at
  // once waits for sigwait.
  sigset_t resume;
  sigemptyset(&resume);
  sigaddset(&resume, SIGWINCH);
  sigprocmask(SIG_BLOCK, &resume, nullptr);
  std::fputs("paused\n", stdout);
  std::fflush(stdout);
  int received = 0;
  sigwait(&resume, &received);
}

// Nothing read, the stream's error flag set and errno EIO: what a read that
// the device refused leaves.
bool failHere(std::FILE* stream) {
  static const char* setting = std::getenv("ORVO_FAIL_AT");
  static long calls = 0;
  if (setting == nullptr || stream == stdin || std::strncmp(setting, "fread ", 6) != 0)
    return false;
  if (++calls != std::atol(setting + 6)) return false;
  stream->_flags |= _IO_ERR_SEEN;
  errno = EIO;
  return true;
}

template <typename Call>
Call next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

long reads = 0;
long writes = 0;

// Written as the program ends, with the calls that the count itself makes
// left out.
__attribute__((destructor)) void writeCounts() {
  const char* path = std::getenv("ORVO_COUNT_CALLS");
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fprintf(file, "read %ld write %ld\n", reads, writes);
    std::fclose(file);
  }
}

}  // namespace

extern "C" std::size_t fread(void* data, std::size_t size, std::size_t count, std::FILE* stream) {
  static auto real = next<std::size_t (*)(void*, std::size_t, std::size_t, std::FILE*)>("fread");
  pauseAt("fread", stream == stdout || stream == stderr);
  if (failHere(stream)) return 0;
  return real(data, size, count, stream);
}

extern "C" std::size_t fwrite(const void* data, std::size_t size, std::size_t count,
                              std::FILE* stream) {
  static auto real =
      next<std::size_t (*)(const void*, std::size_t, std::size_t, std::FILE*)>("fwrite");
  pauseAt("fwrite", stream == stdout || stream == stderr);
  return real(data, size, count, stream);
}

extern "C" int fclose(std::FILE* stream) {
  static auto real = next<int (*)(std::FILE*)>("fclose");
  pauseAt("fclose", stream == stdout || stream == stderr);
  return real(stream);
}

extern "C" ssize_t read(int fd, void* data, std::size_t size) {
  static auto real = next<ssize_t (*)(int, void*, std::size_t)>("read");
  if (fd > 2) {
    ++reads;
    pauseAt("read", false);
  }
  return real(fd, data, size);
}

extern "C" ssize_t write(int fd, const void* data, std::size_t size) {
  static auto real = next<ssize_t (*)(int, const void*, std::size_t)>("write");
  if (fd > 2) {
    ++writes;
    pauseAt("write", false);
  }
  return real(fd, data, size);
}
