// Throughput of the bridge, its firmware in simavr held to 16 MHz real
// time: the host's client sending to a device on the wire that answers each
// step of the handshake at once; kadrix sending through it to orvosim; and
// kadrix to a device that looks at its lines every 5 us, through the
// bridge and on the virtual link.  Each rate through the bridge is given
// on the wall's clock and on the AVR's: the harness stands still while a
// change goes between it and the device, which a board does not, so the
// AVR's time is what a board would take.
//
//   bridge_bench FIRMWARE.elf
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bridge/host/client.h"
#include "tests/process.h"
#include "wire/wire.h"

namespace {

constexpr std::size_t kBytes = 1 << 17;
constexpr std::size_t kImageSize = 1 << 18;
constexpr std::size_t kPacedImageSize = 1 << 15;
constexpr std::size_t kReactingBytes = 1 << 15;
constexpr double kReaction = 5e-6;

constexpr double kAvrFrequency = 16e6;

// A rate through the bridge, in bytes a second: on the wall's clock, and
// on the AVR's.
struct Rate {
  double wall = 0;
  double avr = 0;
  double deviceAnswer = 0;  // the device's mean answer to a change, in the AVR's seconds
};

// What the harness tells of the AVR's time: its clock, and the device's
// answers to the bridge's changes with the cycles they took.
struct AvrClock {
  double seconds = -1;  // negative when the harness did not say
  double answers = 0;
  double answerCycles = 0;
};

AvrClock avrClock(Process& harness) {
  harness.signal(SIGUSR2);
  for (int line = 0; line < 4; ++line) {
    std::string text = harness.readLine(10);
    unsigned long long cycle = 0;
    unsigned long long answers = 0;
    unsigned long long cycles = 0;
    if (std::sscanf(text.c_str(), "cycle %llu, answers %llu in %llu cycles", &cycle, &answers,
                    &cycles) == 3)
      return {static_cast<double>(cycle) / kAvrFrequency, static_cast<double>(answers),
              static_cast<double>(cycles)};
  }
  return {};
}

// The rate of `bytes` between two looks at the AVR's clock, less `idle`
// seconds that are no link time; and the device's mean answer between them.
void takeAvrTime(Rate& rate, double bytes, const AvrClock& start, const AvrClock& end,
                 double idle = 0) {
  double taken = end.seconds - start.seconds - idle;
  if (start.seconds < 0 || end.seconds < 0 || taken <= 0) return;
  rate.avr = bytes / taken;
  double answers = end.answers - start.answers;
  if (answers > 0)
    rate.deviceAnswer = (end.answerCycles - start.answerCycles) / answers / kAvrFrequency;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The device's clock.  The system's takes some 40 ns a read here, and a
// wait of 5 us built of such reads and a look at the wire ends some 0.4 us
// late: the processor's time-stamp counter, where there is one, is read in
// a few.
#if defined(__x86_64__) || defined(__i386__)
std::uint64_t deviceTicks() { return __rdtsc(); }
#else
std::uint64_t deviceTicks() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}
#endif

// The counter's ticks in a second, measured against the system's clock.
double deviceTicksPerSecond() {
  auto start = std::chrono::steady_clock::now();
  std::uint64_t first = deviceTicks();
  while (secondsSince(start) < 0.05) {
  }
  return static_cast<double>(deviceTicks() - first) / secondsSince(start);
}

// The device's end of bits received: it watches the lines all the time
// and answers each step `react` ticks after it sees it.
void deviceReceives(wire::Wire& link, std::size_t bytes, std::uint64_t react) {
  auto answer = [&](std::uint8_t drive) {
    std::uint64_t due = deviceTicks() + react;
    while (react != 0 && deviceTicks() < due) {
    }
    link.drive(drive);
  };
  for (std::size_t k = 0; k < bytes * 8; ++k) {
    std::uint8_t pc = 3;
    while ((pc = link.peer()) == 3) {
    }
    answer(lines::pullsOneBitLine(pc) ? 1 : 2);
    while (link.peer() != 3) {
    }
    answer(3);
  }
}

// Sends bytes through the bridge to a device on a fresh wire; the rate, or
// 0 when it failed.
Rate bridgeBytesPerSecond(const std::string& firmware, std::size_t bytes, double reactSeconds) {
  TempDir dir;
  std::string error;
  auto device = wire::Wire::create(dir.path("wire"), error);
  if (!device) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return {};
  }
  std::vector<std::string> argv = {program("bridge_harness"), "--real-time", "--link",
                                   dir.path("tty"),           firmware,      dir.path("wire")};
  // ORVO_BENCH_FREE=1: the simulation as fast as it goes, for comparison.
  if (std::getenv("ORVO_BENCH_FREE") != nullptr) argv.erase(argv.begin() + 1);
  Process harness(argv);
  if (harness.readLine(30).rfind("pty ", 0) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    deviceReceives(*device, bytes,
                   static_cast<std::uint64_t>(reactSeconds * deviceTicksPerSecond()));
    _exit(0);
  }
  bridge::OpenFailure failure;
  auto client = bridge::Client::open(dir.path("tty"), failure);
  Rate rate;
  if (!client) {
    std::fprintf(stderr, "bench: %s: %s\n", failure.finding.c_str(), failure.remedy.c_str());
  } else {
    std::vector<std::uint8_t> run = patternBytes(bytes);
    AvrClock avrStart = avrClock(harness);
    auto start = std::chrono::steady_clock::now();
    try {
      client->send(run);
      client->reactions();  // answered once every frame before it is done
      rate.wall = static_cast<double>(bytes) / secondsSince(start);
      takeAvrTime(rate, static_cast<double>(bytes), avrStart, avrClock(harness));
    } catch (const bridge::Failure& failed) {
      std::fprintf(stderr, "bench: %s\n", failed.what());
    }
    client.reset();
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  harness.signal(SIGTERM);
  // ORVO_HARNESS_SPEED=1 makes it say how fast it simulated.
  std::fputs(harness.finish(30).err.c_str(), stderr);
  return rate;
}

// kadrix sends an image to orvosim (its options before the wire), through
// the bridge held to real time or else on the virtual link itself; the
// rate, or 0 when the transfer failed (on the virtual link, the AVR's is
// the wall's).
Rate kadrixBytesPerSecond(const std::string& firmware, std::size_t size,
                          const std::vector<std::string>& deviceOptions, bool throughBridge) {
  TempDir dir;
  writeFile(dir.path("image.orx"), patternBytes(size));
  std::vector<std::string> deviceArgv = {program("orvosim")};
  deviceArgv.insert(deviceArgv.end(), deviceOptions.begin(), deviceOptions.end());
  deviceArgv.push_back(dir.path("wire"));
  Process device(deviceArgv);
  if (device.readLine(30).find("waiting for a sender") == std::string::npos) return {};
  std::unique_ptr<Process> harness;
  std::vector<std::string> sender = {program("kadrix"), dir.path("image.orx")};
  std::vector<std::string> env;
  if (throughBridge) {
    harness = std::make_unique<Process>(
        std::vector<std::string>{program("bridge_harness"), "--real-time", "--link",
                                 dir.path("tty"), firmware, dir.path("wire")});
    if (harness->readLine(30).rfind("pty ", 0) != 0) return {};
    sender.push_back(dir.path("tty"));
  } else {
    env.push_back("ORVO_LINK=" + dir.path("wire"));
  }
  AvrClock avrStart = harness ? avrClock(*harness) : AvrClock{};
  Finished sent = runProgram(sender, env);
  AvrClock avrEnd = harness ? avrClock(*harness) : AvrClock{};
  Finished report = device.finish(60);
  if (harness) {
    harness->signal(SIGTERM);
    harness->finish(30);
  }
  if (sent.status != 0 || report.status != 0) {
    std::fprintf(stderr, "bench: the transfer failed:\n%s%s", sent.err.c_str(), report.out.c_str());
    return {};
  }
  // kadrix pauses 500 ms before its first packet; that is not link time.
  // The AVR's clock counts it too: held to the wall, the AVR sleeps then.
  Rate rate;
  rate.wall = static_cast<double>(size) / (sent.seconds - 0.5);
  if (harness) takeAvrTime(rate, static_cast<double>(size), avrStart, avrEnd, 0.5);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bridge_bench FIRMWARE.elf\n");
    return 2;
  }
  std::printf("                           wall clock   AVR clock\n");
  Rate instant = bridgeBytesPerSecond(argv[1], kBytes, 0);
  std::printf(
      "bridge, instant device : %8.1f KB/s %8.1f KB/s (128 KiB in frames of 128; %.0f cycles "
      "a byte)\n",
      instant.wall / 1000, instant.avr / 1000, instant.avr > 0 ? kAvrFrequency / instant.avr : 0);
  // Two reactions a bit, eight bits a byte.
  Rate reacting = bridgeBytesPerSecond(argv[1], kReactingBytes, kReaction);
  double allowed = 1 / (16 * kReaction);
  std::printf(
      "a device reacting in 5 us: %6.1f KB/s %8.1f KB/s, %.0f %% and %.0f %% of the %.1f KB/s "
      "it allows (aim: 80 %%)\n",
      reacting.wall / 1000, reacting.avr / 1000, 100 * reacting.wall / allowed,
      100 * reacting.avr / allowed, allowed / 1000);
  // What the device did, as the AVR saw it: a device slower than it means
  // to be allows less.
  if (reacting.deviceAnswer > 0)
    std::printf(
        "  it answered in %.2f us of the AVR's time: %.0f %% of the %.1f KB/s that allows\n",
        reacting.deviceAnswer * 1e6, 100 * reacting.avr * 16 * reacting.deviceAnswer,
        1 / (16 * reacting.deviceAnswer) / 1000);
  Rate kadrix = kadrixBytesPerSecond(argv[1], kImageSize, {}, true);
  std::printf(
      "kadrix through it      : %8.1f KB/s %8.1f KB/s (256 KiB image to orvosim; aim: 40 or "
      "more)\n",
      kadrix.wall / 1000, kadrix.avr / 1000);
  const std::vector<std::string> paced = {"--pace", "5"};
  Rate pacedBridge = kadrixBytesPerSecond(argv[1], kPacedImageSize, paced, true);
  Rate pacedWire = kadrixBytesPerSecond(argv[1], kPacedImageSize, paced, false);
  std::printf("a 5 us device, bridge  : %8.1f KB/s %8.1f KB/s (32 KiB image, orvosim --pace 5)\n",
              pacedBridge.wall / 1000, pacedBridge.avr / 1000);
  std::printf("the same on the wire   : %8.1f KB/s, what that device allows\n",
              pacedWire.wall / 1000);
  std::printf("ratio                  : %8.2f      %8.2f      (aim: 0.8 or more)\n",
              pacedWire.wall > 0 ? pacedBridge.wall / pacedWire.wall : 0,
              pacedWire.wall > 0 ? pacedBridge.avr / pacedWire.wall : 0);
  return instant.wall > 0 && reacting.wall > 0 && kadrix.wall > 0 && pacedBridge.wall > 0 &&
                 pacedWire.wall > 0
             ? 0
             : 1;
}
