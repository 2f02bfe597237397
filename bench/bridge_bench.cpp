// Throughput of the bridge, its firmware in simavr held to 16 MHz real
// time: the host's client sending to a device on the wire that answers each
// step of the handshake at once; kadrix sending through it to orvosim; and
// kadrix to a device that looks at its lines every 5 us, through the
// bridge and on the virtual link.
//
//   bridge_bench FIRMWARE.elf
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void after(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// The device's end of bits received: it watches the lines all the time
// and answers each step reactSeconds after it sees it.
void deviceReceives(wire::Wire& link, std::size_t bytes, double reactSeconds) {
  for (std::size_t k = 0; k < bytes * 8; ++k) {
    std::uint8_t pc = 3;
    while ((pc = link.peer()) == 3) {
    }
    if (reactSeconds > 0) after(reactSeconds);
    link.drive(lines::pullsOneBitLine(pc) ? 1 : 2);
    while (link.peer() != 3) {
    }
    if (reactSeconds > 0) after(reactSeconds);
    link.drive(3);
  }
}

// Sends bytes through the bridge to a device on a fresh wire; the rate, or
// 0 when it failed.
double bridgeBytesPerSecond(const std::string& firmware, std::size_t bytes, double reactSeconds) {
  TempDir dir;
  std::string error;
  auto device = wire::Wire::create(dir.path("wire"), error);
  if (!device) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return 0;
  }
  std::vector<std::string> argv = {program("bridge_harness"), "--real-time", "--link",
                                   dir.path("tty"),           firmware,      dir.path("wire")};
  // ORVO_BENCH_FREE=1: the simulation as fast as it goes, for comparison.
  if (std::getenv("ORVO_BENCH_FREE") != nullptr) argv.erase(argv.begin() + 1);
  Process harness(argv);
  if (harness.readLine(30).rfind("pty ", 0) != 0) return 0;
  pid_t child = fork();
  if (child == 0) {
    deviceReceives(*device, bytes, reactSeconds);
    _exit(0);
  }
  bridge::OpenFailure failure;
  auto client = bridge::Client::open(dir.path("tty"), failure);
  double rate = 0;
  if (!client) {
    std::fprintf(stderr, "bench: %s: %s\n", failure.finding.c_str(), failure.remedy.c_str());
  } else {
    std::vector<std::uint8_t> run = patternBytes(bytes);
    auto start = std::chrono::steady_clock::now();
    try {
      client->send(run);
      client->reactions();  // answered once every frame before it is done
      rate = static_cast<double>(bytes) / secondsSince(start);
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
// rate, or 0 when the transfer failed.
double kadrixBytesPerSecond(const std::string& firmware, std::size_t size,
                            const std::vector<std::string>& deviceOptions, bool throughBridge) {
  TempDir dir;
  writeFile(dir.path("image.orx"), patternBytes(size));
  std::vector<std::string> deviceArgv = {program("orvosim")};
  deviceArgv.insert(deviceArgv.end(), deviceOptions.begin(), deviceOptions.end());
  deviceArgv.push_back(dir.path("wire"));
  Process device(deviceArgv);
  if (device.readLine(30).find("waiting for a sender") == std::string::npos) return 0;
  std::unique_ptr<Process> harness;
  std::vector<std::string> sender = {program("kadrix"), dir.path("image.orx")};
  std::vector<std::string> env;
  if (throughBridge) {
    harness = std::make_unique<Process>(
        std::vector<std::string>{program("bridge_harness"), "--real-time", "--link",
                                 dir.path("tty"), firmware, dir.path("wire")});
    if (harness->readLine(30).rfind("pty ", 0) != 0) return 0;
    sender.push_back(dir.path("tty"));
  } else {
    env.push_back("ORVO_LINK=" + dir.path("wire"));
  }
  Finished sent = runProgram(sender, env);
  Finished report = device.finish(60);
  if (harness) {
    harness->signal(SIGTERM);
    harness->finish(30);
  }
  if (sent.status != 0 || report.status != 0) {
    std::fprintf(stderr, "bench: the transfer failed:\n%s%s", sent.err.c_str(), report.out.c_str());
    return 0;
  }
  // kadrix pauses 500 ms before its first packet; that is not link time.
  return static_cast<double>(size) / (sent.seconds - 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bridge_bench FIRMWARE.elf\n");
    return 2;
  }
  double instant = bridgeBytesPerSecond(argv[1], kBytes, 0);
  std::printf("bridge, instant device : %8.1f KB/s (128 KiB in frames of 128)\n", instant / 1000);
  // Two reactions a bit, eight bits a byte.
  double reacting = bridgeBytesPerSecond(argv[1], kReactingBytes, kReaction);
  double allowed = 1 / (16 * kReaction);
  std::printf(
      "a device reacting in 5 us: %6.1f KB/s, %.0f %% of the %.1f KB/s it allows (aim: 80 %%)\n",
      reacting / 1000, 100 * reacting / allowed, allowed / 1000);
  double kadrix = kadrixBytesPerSecond(argv[1], kImageSize, {}, true);
  std::printf("kadrix through it      : %8.1f KB/s (256 KiB image to orvosim; aim: 40 or more)\n",
              kadrix / 1000);
  const std::vector<std::string> paced = {"--pace", "5"};
  double pacedBridge = kadrixBytesPerSecond(argv[1], kPacedImageSize, paced, true);
  double pacedWire = kadrixBytesPerSecond(argv[1], kPacedImageSize, paced, false);
  std::printf("a 5 us device, bridge  : %8.1f KB/s (32 KiB image, orvosim --pace 5)\n",
              pacedBridge / 1000);
  std::printf("the same on the wire   : %8.1f KB/s, what that device allows\n", pacedWire / 1000);
  std::printf("ratio                  : %8.2f (aim: 0.8 or more)\n",
              pacedWire > 0 ? pacedBridge / pacedWire : 0);
  return instant > 0 && reacting > 0 && kadrix > 0 && pacedBridge > 0 && pacedWire > 0 ? 0 : 1;
}
