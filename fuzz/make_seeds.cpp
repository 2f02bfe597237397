// make_seeds [--check] CORPUS: writes the seed corpus of the fuzz targets
// into CORPUS (fuzz/corpus): small inputs that take each target through a
// whole transfer or container.  The containers come from container/writer.h
// and the transfers from the packet layer itself, sent as the driver target
// sends them (fuzz/sender_plan.h) to an in-process device that answers every
// bit: the emulator's seeds are the bytes that went out, the driver's the
// status values the driver read.  With --check, writes nothing and fails
// when a seed in CORPUS is not what would be written now.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "container/writer.h"
#include "device/fault_syntax.h"
#include "fuzz/emulator_input.h"
#include "fuzz/sender_plan.h"
#include "link/driver.h"
#include "tests/fake_device.h"

namespace {

using ByteVector = std::vector<std::uint8_t>;

// The device, and every status value the driver read from it.
class RecordedDevice : public FakeDevice {
 public:
  ByteVector statuses;
  std::uint8_t readStatus() override {
    statuses.push_back(FakeDevice::readStatus());
    return statuses.back();
  }
};

// The bit link to the device, keeping each packet as it went out; before
// each reply is read, the device is given that many zero bytes to send.
class RecordingLink : public ByteLink {
 public:
  RecordingLink(BitLink& link, RecordedDevice& device) : link_(link), device_(device) {}
  std::vector<ByteVector> packets;

  void send(std::span<const Bytes> pieces, RunProgress& progress) override {
    ByteVector& packet = packets.emplace_back();
    for (Bytes piece : pieces) packet.insert(packet.end(), piece.begin(), piece.end());
    link_.send(pieces, progress);
  }
  void receive(std::span<std::uint8_t> reply, RunProgress& progress) override {
    device_.toSend.insert(device_.toSend.end(), reply.size(), 0);
    link_.receive(reply, progress);
  }
  void release() noexcept override { link_.release(); }
  void setExchange(const char* name) override { link_.setExchange(name); }
  void settle() override { link_.settle(); }
  void releaseOnSignals() override {}
  DevicePace pace() const override { return link_.pace(); }
  std::uint8_t readLines() override { return link_.readLines(); }
  std::string describe() const override { return link_.describe(); }

 private:
  BitLink& link_;
  RecordedDevice& device_;
};

struct Transfer {
  std::vector<ByteVector> packets;  // as the sender sent them
  ByteVector statuses;              // as the driver read them
};

Transfer record(std::uint8_t options, const ByteVector& object) {
  RecordedDevice device;
  Transfer transfer;
  {
    BitLink link(device, fuzz::kTimeouts, fuzz::kNoHold);
    link.release();
    RecordingLink recording(link, device);
    if (!fuzz::sendObject(recording, options, object.data(), object.size()))
      throw std::runtime_error("cannot hold the object as a file");
    transfer.packets = std::move(recording.packets);
  }
  if (!device.faults.empty())
    throw std::runtime_error("the driver broke the handshake: " + device.faults.front());
  transfer.statuses = std::move(device.statuses);
  return transfer;
}

void append(ByteVector& to, const ByteVector& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

ByteVector sent(const std::vector<ByteVector>& packets, std::size_t from = 0,
                std::size_t to = SIZE_MAX) {
  ByteVector bytes;
  for (std::size_t k = from; k < packets.size() && k < to; ++k) append(bytes, packets[k]);
  return bytes;
}

ByteVector counting(std::uint8_t from, std::uint8_t to) {
  ByteVector bytes;
  for (unsigned value = from; value < to; ++value)
    bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

struct Seed {
  std::string target;
  std::string name;
  ByteVector bytes;
};

// The driver's input: the options, the object's length and the object, then
// the status values.
Seed driverSeed(const std::string& name, std::uint8_t options, const ByteVector& object,
                const Transfer& transfer) {
  ByteVector bytes{options, static_cast<std::uint8_t>(object.size())};
  append(bytes, object);
  append(bytes, transfer.statuses);
  return {"driver", name, bytes};
}

// The emulator's input: the options, the fault's two bytes, the sender's bytes.
Seed emulatorSeed(const std::string& name, std::uint8_t options, std::uint8_t at,
                  std::uint8_t value, const ByteVector& stream) {
  ByteVector bytes{options, at, value};
  append(bytes, stream);
  return {"emulator", name, bytes};
}

std::vector<Seed> seeds() {
  std::vector<Seed> all;
  ByteVector image = counting(0, 10);
  ByteVector app = counting(40, 60);
  ByteVector terms = {'t', 'e', 'r', 'm', 's'};

  // Payload: plain, after a "License" section, a short header, a License
  // too long to step over.
  all.push_back({"payload", "plain", container({{"APP", app}})});
  all.push_back({"payload", "license", container({{"License", terms}, {"APP", app}})});
  ByteVector shortHeader = container({{"APP", {}}});
  shortHeader.resize(50);
  all.push_back({"payload", "short", shortHeader});
  all.push_back({"payload", "unsteppable", container({{"License", {}, -1, 0x7FFFFFF0}}, {'x'})});

  Transfer kadrix = record(0, image);
  Transfer peloran = record(fuzz::kApplication, app);
  Transfer empty = record(0, {});
  all.push_back(driverSeed("kadrix", 0, image, kadrix));
  all.push_back(driverSeed("peloran", fuzz::kApplication, app, peloran));
  all.push_back(driverSeed("empty", 0, {}, empty));

  all.push_back(emulatorSeed("kadrix", fuzz::kNoFault, 0, 0, fuzz::escaped(sent(kadrix.packets))));
  all.push_back(
      emulatorSeed("peloran", fuzz::kNoFault, 0, 0, fuzz::escaped(sent(peloran.packets))));
  // The empty block's checksum, then a pause past the grace period before
  // the end packet.
  ByteVector stream = fuzz::escaped(sent(empty.packets, 0, empty.packets.size() - 1));
  append(stream, {fuzz::kEscape, 5});
  append(stream, fuzz::escaped(sent(empty.packets, empty.packets.size() - 1)));
  all.push_back(emulatorSeed("empty-block", fuzz::kNoFault, 0, 0, stream));
  // Each kind of fault at packet 3, a time-out of 1 s.
  for (const FaultSyntax& syntax : faultSyntaxes())
    all.push_back(
        emulatorSeed(std::string("fault-") + syntax.name,
                     fuzz::faultOption(syntax.kind) | fuzz::kFaultAtPacket | fuzz::kShortTimeout, 3,
                     5, fuzz::escaped(sent(kadrix.packets))));
  return all;
}

ByteVector contents(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: make_seeds [--check] CORPUS\n");
    return 2;
  }
  // What the consoles print is not a seed.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  std::filesystem::path corpus = argv[argc - 1];
  std::vector<Seed> all;
  try {
    all = seeds();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "make_seeds: %s\n", failure.what());
    return 1;
  }
  int stale = 0;
  for (const Seed& seed : all) {
    std::filesystem::path path = corpus / seed.target / seed.name;
    if (check) {
      if (contents(path) == seed.bytes) continue;
      std::fprintf(stderr, "make_seeds: %s is not what the seed writer writes now\n", path.c_str());
      ++stale;
      continue;
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(seed.bytes.data()),
               static_cast<std::streamsize>(seed.bytes.size()));
    if (!file.flush()) {
      std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  if (stale > 0) {
    std::fprintf(stderr,
                 "make_seeds: %d seeds are stale: the packet layer or a target's input changed; "
                 "write them again with %s %s, and commit them\n",
                 stale, argv[0], corpus.c_str());
    return 1;
  }
  std::fprintf(stderr, "make_seeds: %zu seeds %s %s\n", all.size(), check ? "as in" : "written to",
               corpus.c_str());
  return 0;
}
