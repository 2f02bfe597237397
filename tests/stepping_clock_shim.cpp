// Preloaded (LD_PRELOAD) into one of the kit's programs by a test, it makes
// the program's monotonic clock a stepping one: each reading is
// ORVO_CLOCK_STEP seconds on from the last, whatever the real time did, so
// that a wait of minutes on it passes in a few readings.  The count of
// readings so far is kept in the file ORVO_CLOCK_READS (a 64-bit count at
// its start), so that a test can wait for the program to have read its
// clock so often: to have gone on waiting, not to have been given the time.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

std::uint64_t* readsShown() {
  static std::uint64_t* shown = [] {
    const char* path = std::getenv("ORVO_CLOCK_READS");
    if (path == nullptr) return static_cast<std::uint64_t*>(nullptr);
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return static_cast<std::uint64_t*>(nullptr);
    void* map = MAP_FAILED;
    if (ftruncate(fd, sizeof(std::uint64_t)) == 0)
      map = mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<std::uint64_t*>(map);
  }();
  return shown;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* time) {
  using Real = int (*)(clockid_t, timespec*);
  static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "clock_gettime"));
  static const double step = [] {
    const char* setting = std::getenv("ORVO_CLOCK_STEP");
    return setting != nullptr ? std::atof(setting) : 0.0;
  }();
  if (clock != CLOCK_MONOTONIC || step <= 0) return real(clock, time);
  static std::uint64_t reads = 0;
  ++reads;
  if (std::uint64_t* shown = readsShown())
    std::atomic_ref<std::uint64_t>(*shown).store(reads, std::memory_order_relaxed);
  const double seconds = step * static_cast<double>(reads);
  time->tv_sec = static_cast<time_t>(seconds);
  time->tv_nsec = static_cast<long>((seconds - static_cast<double>(time->tv_sec)) * 1e9);
  return 0;
}
