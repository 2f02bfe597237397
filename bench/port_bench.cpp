// Port accesses per bit over the simulated ppdev and direct-I/O ports, each
// way, against a device that answers at once, beside the least the bit
// handshake needs: two writes and two reads for a bit sent, two writes and
// three reads for a bit received.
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

bool measure(bool ppdev, int riseReads, PerBit& perBit) {
  simulated_pc::InstantDevice device;
  simulated_pc::Config config;
  if (ppdev) config.ports = {{0, 0x378}};
  config.riseReads = riseReads;
  config.device = &device;
  simulated_pc::configure(config);
  Diagnosis error;
  auto port = openPortByAddress(0x378, error);
  if (!port) {
    std::fprintf(stderr, "port_bench: %s\n", error.line().c_str());
    return false;
  }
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
  return 0;
}
