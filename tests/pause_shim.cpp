// Preloaded (LD_PRELOAD) into one of the kit's programs by a test, it holds
// the program at a known point of its run, so that the test can act there:
// at the Nth call of fread, fwrite or fclose on a file other than the
// console, as ORVO_PAUSE_AT names it ("fread 4", "fclose 1"), it prints "paused" on
// stdout and waits for SIGWINCH, which ends no program, before it makes the
// call.  Every other signal acts as it would.  ORVO_FAIL_AT ("fread 3")
// names a call of fread to fail instead, as a read error of the disk fails it.
#include <dlfcn.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void pauseAt(const char* function, std::FILE* stream) {
  static const char* setting = std::getenv("ORVO_PAUSE_AT");
  static long calls = 0;
  if (setting == nullptr || stream == stdout || stream == stderr) return;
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

}  // namespace

extern "C" std::size_t fread(void* data, std::size_t size, std::size_t count, std::FILE* stream) {
  static auto real = next<std::size_t (*)(void*, std::size_t, std::size_t, std::FILE*)>("fread");
  pauseAt("fread", stream);
  if (failHere(stream)) return 0;
  return real(data, size, count, stream);
}

extern "C" std::size_t fwrite(const void* data, std::size_t size, std::size_t count,
                              std::FILE* stream) {
  static auto real =
      next<std::size_t (*)(const void*, std::size_t, std::size_t, std::FILE*)>("fwrite");
  pauseAt("fwrite", stream);
  return real(data, size, count, stream);
}

extern "C" int fclose(std::FILE* stream) {
  static auto real = next<int (*)(std::FILE*)>("fclose");
  pauseAt("fclose", stream);
  return real(stream);
}
