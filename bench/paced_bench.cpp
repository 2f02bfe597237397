// A paced device (orvosim --pace): what it costs idle, against an orvosim
// that reads the wire losslessly and so sleeps on it; and, while it serves
// kadrix, how late its looks are and how near it comes to its own limit of
// two looks per bit, sleeping between its looks against spinning.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "device/emulator.h"
#include "device/paced_lines.h"
#include "tests/process.h"
#include "wire/wire.h"

namespace {

constexpr double kIdleSeconds = 2;
constexpr double kMostIdleShare = 0.01;

// Seconds the process has run on a processor, from the scheduler's own
// count: exact, where the tick-based times of /proc/PID/stat are not.
double processorSeconds(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  double nanoseconds = 0;
  schedstat >> nanoseconds;
  return nanoseconds / 1e9;
}

// All side by side, so that the machine's load weighs on each alike.
void idle(const TempDir& dir) {
  const char* paces[] = {"0", "20", "100", "1000", "50000"};
  std::vector<std::unique_ptr<Process>> devices;
  for (const char* pace : paces) {
    std::vector<std::string> argv = {program("orvosim")};
    if (std::string(pace) != "0") argv.insert(argv.end(), {"--pace", pace});
    argv.push_back(dir.path(std::string("idle-wire-") + pace));
    devices.push_back(std::make_unique<Process>(argv));
    devices.back()->readLine();
  }
  std::vector<double> before;
  for (auto& device : devices) before.push_back(processorSeconds(device->pid()));
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
  std::vector<double> shares;
  for (std::size_t k = 0; k < devices.size(); ++k)
    shares.push_back((processorSeconds(devices[k]->pid()) - before[k]) / kIdleSeconds);
  for (auto& device : devices) {
    device->signal(SIGTERM);
    device->finish();
  }
  std::printf("orvosim with no sender, %.0f s each, side by side\n", kIdleSeconds);
  for (std::size_t k = 0; k < devices.size(); ++k)
    std::printf(
        "  --pace %-6s %7.3f %% of a core (x%5.2f the lossless orvosim; x%4.2f the "
        "bound of 1 %%)\n",
        k == 0 ? "none" : paces[k], 100 * shares[k], shares[0] > 0 ? shares[k] / shares[0] : 0.0,
        shares[k] / kMostIdleShare);
}

// The real clock, but a paced device on it never sleeps between its looks.
class SpinningClock : public DeviceClock {
 public:
  double now() override { return realClock().now(); }
  void sleep(double seconds) override { realClock().sleep(seconds); }
  double shortestSleep() const override { return 1e9; }
};

// The device's drives, counted: two to a bit, whichever way it goes.
class CountedLines : public LevelLines {
 public:
  explicit CountedLines(LevelLines& lines) : lines_(lines) {}
  void drive(std::uint8_t value) override {
    double now = monotonicSeconds();
    if (drives == 0) first = now;
    last = now;
    ++drives;
    lines_.drive(value);
  }
  std::uint8_t pcDrive() override { return lines_.pcDrive(); }
  std::uint8_t pcLevel() override { return lines_.pcLevel(); }
  bool awaitPcDrive(double most) override { return lines_.awaitPcDrive(most); }
  bool gone() override { return lines_.gone(); }
  long drives = 0;
  double first = 0;
  double last = 0;

 private:
  LevelLines& lines_;
};

double quantile(std::vector<float> values, double share) {
  if (values.empty()) return 0;
  auto at = values.begin() + static_cast<long>(share * (values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

// kadrix sends an image to a paced device played here; false when the
// transfer failed.
bool serve(const TempDir& dir, double pace, std::size_t imageSize, bool sleeps) {
  writeFile(dir.path("paced.orx"), patternBytes(imageSize));
  std::string error;
  auto device = wire::Wire::create(dir.path("paced-wire"), error);
  if (!device) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return false;
  }
  std::fflush(stdout);  // or the child's freopen writes it again
  pid_t sender = fork();
  if (sender == 0) {
    setenv("ORVO_LINK", dir.path("paced-wire").c_str(), 1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
    if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
    std::string kadrix = program("kadrix");
    execl(kadrix.c_str(), kadrix.c_str(), dir.path("paced.orx").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  WireLines wireLines(*device);
  CountedLines counted(wireLines);
  SpinningClock spinning;
  DeviceClock& clock = sleeps ? realClock() : spinning;
  PacedLines paced(counted, pace, clock);
  std::vector<float> lateness;
  lateness.reserve(1 << 22);
  paced.recordLateness(lateness);
  cutTimerSlack();
  timespec cpuBefore{}, cpuAfter{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
  TransferReport report = runDevice(paced, DeviceOptions{}, nullptr, clock);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
  int status = 0;
  waitpid(sender, &status, 0);
  if (!report.valid() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench: the paced transfer failed\n");
    return false;
  }
  double seconds = counted.last - counted.first;
  double cpu = (cpuAfter.tv_sec - cpuBefore.tv_sec) + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e9;
  long withinPeriod =
      std::count_if(lateness.begin(), lateness.end(), [pace](float late) { return late <= pace; });
  std::printf(
      "  %5.0f us %-8s  late: median %6.1f us, 99%% %7.1f us, within the period %6.2f %%;"
      "  x%4.2f the limit; %5.1f %% of a core\n",
      pace * 1e6, sleeps ? "sleeping" : "spinning", 1e6 * quantile(lateness, 0.5),
      1e6 * quantile(lateness, 0.99), 100.0 * withinPeriod / lateness.size(),
      counted.drives * pace / seconds, 100 * cpu / seconds);
  return true;
}

}  // namespace

int main() {
  TempDir dir;
  idle(dir);
  std::printf(
      "a paced device serving kadrix: its looks, its rate against its limit of two looks "
      "per bit, its processor time\n");
  struct Pace {
    double seconds;
    std::size_t imageSize;
  };
  for (Pace pace : {Pace{100e-6, 1024}, Pace{500e-6, 256}})
    for (bool sleeps : {true, false})
      if (!serve(dir, pace.seconds, pace.imageSize, sleeps)) return 1;
  return 0;
}
