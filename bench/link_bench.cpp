// Throughput of kadrix to orvosim over the virtual link, against a bare
// handshake loop between two processes over the same kind of wire, each end
// on a processor of its own; the same with both ends on one processor,
// where the bare loop yields at every poll that finds nothing new; and
// kadrix's peak memory.  Beside each rate, the processor time each end
// spends per bit: on one processor the rate follows from it, and it is
// what other programs on the machine sway least.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "tests/process.h"
#include "wire/wire.h"

namespace {

constexpr std::size_t kImageSize = 1 << 20;
// On one processor every bit takes four handovers between the programs.
constexpr std::size_t kOneProcessorImageSize = 1 << 17;
constexpr std::size_t kBareLoopBytes = 1 << 17;
// The rate depends on where the scheduler puts the two processes: the best
// of a few runs is the one that compares.
constexpr int kRuns = 5;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpuSeconds(const rusage& usage) {
  auto seconds = [](const timeval& time) { return double(time.tv_sec) + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double userSeconds(const rusage& usage) {
  return double(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
}

rusage ownUsage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

// One run of a pair of ends: its rate, and the processor time per bit of
// each end, in nanoseconds, and of it in user space, where the ends' own
// instructions run (the kernel's share is mostly the handovers).
struct Run {
  double bytesPerSecond = 0;
  double senderNanoseconds = 0;
  double deviceNanoseconds = 0;
  double senderUserNanoseconds = 0;
  double deviceUserNanoseconds = 0;
  double bothNanoseconds() const { return senderNanoseconds + deviceNanoseconds; }
};

// The best rate and the least processor time of a few runs.
struct Best {
  Run run;
  void add(const Run& next) {
    if (run.bytesPerSecond == 0 || next.bothNanoseconds() < run.bothNanoseconds()) {
      double rate = std::max(run.bytesPerSecond, next.bytesPerSecond);
      run = next;
      run.bytesPerSecond = rate;
    } else {
      run.bytesPerSecond = std::max(run.bytesPerSecond, next.bytesPerSecond);
    }
  }
};

double nanosecondsPerBit(double seconds, std::size_t bytes) {
  return seconds * 1e9 / (bytes * 8.0);
}

// A poll that finds nothing new spins on, or, where both ends share one
// processor, hands it to the other end at once.
bool yieldingPolls = false;

template <typename Done>
void waitPeer(wire::Wire& link, Done done) {
  while (!done(link.peer()))
    if (yieldingPolls) sched_yield();
}

// Both ends of the bit handshake with nothing else around it.
void bareSend(wire::Wire& link, std::size_t bytes) {
  for (std::size_t k = 0; k < bytes; ++k) {
    for (int i = 0; i < 8; ++i) {
      bool one = (k >> i) & 1;
      link.drive(one ? 2 : 1);
      if (one)
        waitPeer(link, [](std::uint8_t v) { return lines::pullsZeroBitLine(v); });
      else
        waitPeer(link, [](std::uint8_t v) { return lines::pullsOneBitLine(v); });
      link.drive(3);
      waitPeer(link, [](std::uint8_t v) { return v == 3; });
    }
  }
}

void bareReceive(wire::Wire& link, std::size_t bytes) {
  for (std::size_t k = 0; k < bytes * 8; ++k) {
    std::uint8_t pc = 3;
    waitPeer(link, [&pc](std::uint8_t v) {
      pc = v;
      return v != 3;
    });
    link.drive(lines::pullsOneBitLine(pc) ? 1 : 2);
    waitPeer(link, [](std::uint8_t v) { return v == 3; });
    link.drive(3);
  }
}

// The nth processor this process may use now (from 0), alone in a set.
cpu_set_t allowedProcessor(int n) {
  cpu_set_t allowed, one;
  sched_getaffinity(0, sizeof allowed, &allowed);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed) && n-- == 0) {
      CPU_SET(cpu, &one);
      break;
    }
  return one;
}

// Where the two ends run, as `taskset -c N` would put them: the device's
// on the first processor this process may use, the sender's on the second
// or on the first as well.  What the ends start inherits it.
class Placement {
 public:
  explicit Placement(bool apart)
      : device_(allowedProcessor(0)), sender_(allowedProcessor(apart ? 1 : 0)) {
    sched_getaffinity(0, sizeof allowed_, &allowed_);
  }
  // For the device's end, in this process, until the placement ends.
  void device() { sched_setaffinity(0, sizeof device_, &device_); }
  // In the sender's process, just after it was forked.
  void sender() const { sched_setaffinity(0, sizeof sender_, &sender_); }
  ~Placement() { sched_setaffinity(0, sizeof allowed_, &allowed_); }
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

 private:
  cpu_set_t allowed_;
  cpu_set_t device_;
  cpu_set_t sender_;
};

Run bareLoop(const TempDir& dir, bool apart) {
  Placement placement(apart);
  placement.device();
  std::string error;
  auto device = wire::Wire::create(dir.path("bare-wire"), error);
  if (!device) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return {};
  }
  auto start = std::chrono::steady_clock::now();
  rusage ownBefore = ownUsage();
  pid_t child = fork();
  if (child == 0) {
    placement.sender();
    Diagnosis refused;
    auto pc = wire::Wire::attach(dir.path("bare-wire"), refused);
    if (pc) bareSend(*pc, kBareLoopBytes);
    _exit(pc ? 0 : 1);
  }
  bareReceive(*device, kBareLoopBytes);
  rusage ownAfter = ownUsage();
  rusage usage{};
  wait4(child, nullptr, 0, &usage);
  return {kBareLoopBytes / secondsSince(start),
          nanosecondsPerBit(cpuSeconds(usage), kBareLoopBytes),
          nanosecondsPerBit(cpuSeconds(ownAfter) - cpuSeconds(ownBefore), kBareLoopBytes),
          nanosecondsPerBit(userSeconds(usage), kBareLoopBytes),
          nanosecondsPerBit(userSeconds(ownAfter) - userSeconds(ownBefore), kBareLoopBytes)};
}

// Sends the image once; returns its rate, or 0 when the transfer failed.
// Each end's processor time includes its start and end, a few milliseconds
// beside the seconds of a transfer.
Run kadrixRun(const TempDir& dir, const std::string& image, std::size_t size, bool apart,
              long& peakKilobytes) {
  Placement placement(apart);
  placement.device();
  Process device({program("orvosim"), dir.path("wire")});
  device.readLine();
  auto start = std::chrono::steady_clock::now();
  pid_t sender = fork();
  if (sender == 0) {
    placement.sender();
    setenv("ORVO_LINK", dir.path("wire").c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    // Its line that says the virtual link is in use, at every run.
    if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
    std::string kadrix = program("kadrix");
    execl(kadrix.c_str(), kadrix.c_str(), image.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(sender, &status, 0, &usage);
  // kadrix pauses 500 ms after releasing the lines; that is not link time.
  double seconds = secondsSince(start) - 0.5;
  Finished report = device.finish();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.status != 0) {
    std::fprintf(stderr, "bench: the transfer failed:\n%s%s", report.out.c_str(),
                 report.err.c_str());
    return {};
  }
  peakKilobytes = std::max(peakKilobytes, usage.ru_maxrss);
  return {size / seconds, nanosecondsPerBit(cpuSeconds(usage), size),
          nanosecondsPerBit(report.cpuSeconds, size), nanosecondsPerBit(userSeconds(usage), size),
          nanosecondsPerBit(report.userSeconds, size)};
}

// On one processor, also the processor time per bit; on two, each end
// spins all the time, and its processor time is the run's.
void printPair(const char* bareNote, const Run& bare, const char* kadrixNote, const Run& kadrix,
               double aim, bool oneProcessor) {
  std::printf("bare handshake loop : %8.1f KB/s (%s; best of %d)\n", bare.bytesPerSecond / 1000,
              bareNote, kRuns);
  std::printf("kadrix to orvosim   : %8.1f KB/s (%s, best of %d)\n", kadrix.bytesPerSecond / 1000,
              kadrixNote, kRuns);
  std::printf("ratio               : %8.2f (aim: %.2f or more)\n",
              kadrix.bytesPerSecond / bare.bytesPerSecond, aim);
  if (!oneProcessor) return;
  std::printf(
      "processor time/bit  : bare %.0f + %.0f ns, kit %.0f + %.0f ns (sender + device, "
      "least of %d)\n",
      bare.senderNanoseconds, bare.deviceNanoseconds, kadrix.senderNanoseconds,
      kadrix.deviceNanoseconds, kRuns);
  std::printf("of it in user space : bare %.0f + %.0f ns, kit %.0f + %.0f ns\n",
              bare.senderUserNanoseconds, bare.deviceUserNanoseconds, kadrix.senderUserNanoseconds,
              kadrix.deviceUserNanoseconds);
  std::printf("its ratio, bare/kit : %8.2f\n", bare.bothNanoseconds() / kadrix.bothNanoseconds());
}

}  // namespace

// With --one-processor, only the part where both ends share one processor.
int main(int argc, char** argv) {
  bool apartToo = !(argc > 1 && std::string(argv[1]) == "--one-processor");
  TempDir dir;
  writeFile(dir.path("image.orx"), patternBytes(kImageSize));
  writeFile(dir.path("small.orx"), patternBytes(kOneProcessorImageSize));
  Best bare, kadrix, bareOneProcessor, kadrixOneProcessor;
  long peakKilobytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    if (apartToo) {
      bare.add(bareLoop(dir, true));
      Run sent = kadrixRun(dir, dir.path("image.orx"), kImageSize, true, peakKilobytes);
      if (sent.bytesPerSecond == 0) return 1;
      kadrix.add(sent);
    }
    yieldingPolls = true;
    bareOneProcessor.add(bareLoop(dir, false));
    yieldingPolls = false;
    Run sent = kadrixRun(dir, dir.path("small.orx"), kOneProcessorImageSize, false, peakKilobytes);
    if (sent.bytesPerSecond == 0) return 1;
    kadrixOneProcessor.add(sent);
  }
  if (apartToo) {
    std::printf("each end on a processor of its own, side by side\n");
    printPair("spins", bare.run, "1 MiB image", kadrix.run, 0.8, false);
  }
  std::printf("both ends on one processor, side by side\n");
  printPair("each poll yields", bareOneProcessor.run, "128 KiB image", kadrixOneProcessor.run, 0.95,
            true);
  std::printf("kadrix peak memory  : %8.1f MiB (aim: under 8 MiB)\n", peakKilobytes / 1024.0);
  return 0;
}
