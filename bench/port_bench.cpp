// Port accesses per bit over the simulated ppdev and direct-I/O ports, each
// way, against a device that answers at once, beside the least the bit
// handshake needs: two writes and two reads for a bit sent, two writes and
// three reads for a bit received.  Then what a wait on a port whose device
// is silent costs once the first second is over, in processor time and
// wake-ups, against its bounds.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "link/driver.h"
#include "ports/backends.h"
#include "tests/simulated_pc.h"

namespace {

constexpr int kBytes = 4096;
constexpr double kLeastSent = 4;
constexpr double kLeastReceived = 5;

struct PerBit {
  double sent = 0;
  double received = 0;
};

long accesses() {
  auto counts = simulated_pc::counts();
  return counts.dataWrites + counts.statusReads;
}

class Unwatched : public RunProgress {
 public:
  void gone(std::size_t) override {}
};

// The simulated PC set up as config says, with the port at 0x378 behind
// ppdev or direct I/O; null, with the reason on stderr, when it cannot be
// opened.
std::unique_ptr<PortBackend> openSimulatedPort(bool ppdev, simulated_pc::Config& config) {
  if (ppdev) config.ports = {{0, 0x378}};
  simulated_pc::configure(config);
  Diagnosis error;
  auto port = openPortByAddress(0x378, error);
  if (!port) std::fprintf(stderr, "port_bench: %s\n", error.line().c_str());
  return port;
}

bool measure(bool ppdev, int riseReads, PerBit& perBit) {
  simulated_pc::InstantDevice device;
  simulated_pc::Config config;
  config.riseReads = riseReads;
  config.device = &device;
  auto port = openSimulatedPort(ppdev, config);
  if (!port) return false;
  try {
    // Through the byte link, as the packet layer reaches the bit driver.
    BitLink engine(std::move(port), {5, 5});
    ByteLink& link = engine;
    link.release();
    std::vector<std::uint8_t> run(kBytes);
    for (int k = 0; k < kBytes; ++k) run[k] = static_cast<std::uint8_t>(k * 37);
    const Bytes pieces[] = {run};
    Unwatched unwatched;
    long before = accesses();
    link.send(pieces, unwatched);
    long afterSending = accesses();
    for (int k = 0; k < kBytes; ++k) device.toSend.push_back(static_cast<std::uint8_t>(k * 53));
    link.receive(run, unwatched);
    for (int k = 0; k < kBytes; ++k)
      if (run[k] != static_cast<std::uint8_t>(k * 53)) throw LinkFailure("a byte arrived wrong");
    perBit.sent = double(afterSending - before) / (8.0 * kBytes);
    perBit.received = double(accesses() - afterSending) / (8.0 * kBytes);
  } catch (const LinkFailure& failure) {
    std::fprintf(stderr, "port_bench: %s\n", failure.what());
    return false;
  }
  return true;
}

struct Spent {
  double processorSeconds = 0;
  double wallSeconds = 0;
  long wakeUps = 0;  // voluntary context switches: each sleep that ended
};

// What a wait of limitSeconds for a device that never answers costs this
// thread.
bool silentWait(bool ppdev, double limitSeconds, Spent& spent) {
  simulated_pc::Config config;
  auto port = openSimulatedPort(ppdev, config);
  if (!port) return false;
  BitLink link(std::move(port), {limitSeconds, limitSeconds});
  releaseLines();
  rusage before{}, after{};
  getrusage(RUSAGE_THREAD, &before);
  auto start = std::chrono::steady_clock::now();
  try {
    sendOrvo(0);
    std::fprintf(stderr, "port_bench: a silent device answered\n");
    return false;
  } catch (const LinkTimeout&) {
  }
  spent.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_THREAD, &after);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  spent.processorSeconds = seconds(after.ru_utime) + seconds(after.ru_stime) -
                           seconds(before.ru_utime) - seconds(before.ru_stime);
  spent.wakeUps = after.ru_nvcsw - before.ru_nvcsw;
  return true;
}

constexpr double kMostShareOfACore = 0.01;
constexpr double kMostWakeUpsPerSecond = 1000;

// The seconds after the first one of a 4 s wait: a whole wait less a wait
// of 1 s.
bool silentPort(bool ppdev) {
  Spent first, whole;
  if (!silentWait(ppdev, 1, first) || !silentWait(ppdev, 4, whole)) return false;
  double seconds = whole.wallSeconds - first.wallSeconds;
  double share = (whole.processorSeconds - first.processorSeconds) / seconds;
  double wakeUps = (whole.wakeUps - first.wakeUps) / seconds;
  std::printf(
      "%-11s  %6.3f %% of a core (x%4.2f the bound of 1 %%), %6.0f wake-ups/s (x%4.2f "
      "the bound of 1000)\n",
      ppdev ? "ppdev" : "direct I/O", 100 * share, share / kMostShareOfACore, wakeUps,
      wakeUps / kMostWakeUpsPerSecond);
  return true;
}

}  // namespace

int main() {
  std::printf("port accesses per bit, %d bytes each way, against an instant device\n", kBytes);
  std::printf("%-11s %5s  %-14s  %s\n", "backend", "rise", "sent (least 4)", "received (least 5)");
  for (bool ppdev : {true, false}) {
    for (int rise : {0, 1, 16, kReleaseReads}) {
      PerBit perBit;
      if (!measure(ppdev, rise, perBit)) return 1;
      std::printf("%-11s %5d  %8.2f x%4.2f  %8.2f x%4.2f\n", ppdev ? "ppdev" : "direct I/O", rise,
                  perBit.sent, perBit.sent / kLeastSent, perBit.received,
                  perBit.received / kLeastReceived);
    }
  }
  std::printf("\na wait on a silent device, after its first second\n");
  for (bool ppdev : {true, false})
    if (!silentPort(ppdev)) return 1;
  return 0;
}
