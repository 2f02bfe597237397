// What the senders say before the blocks, seen by a device that the test
// plays by hand on a wire it made: the request ID, the size announced and
// its warning, and the trace already on stdout while the sender waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "common/poll.h"
#include "tests/container_builder.h"
#include "tests/joined_rows.h"
#include "tests/process.h"
#include "wire/wire.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// How long the device waits on the sender before the test gives up.
constexpr double kBoundSeconds = 10;

// The device's end of the bit handshake and nothing more: it answers as
// much as a test asks, and then falls silent.
class HandPlayedDevice {
 public:
  explicit HandPlayedDevice(const std::string& path) {
    std::string error;
    wire_ = wire::Wire::create(path, error);
    if (!wire_) throw std::runtime_error(error);
  }

  // Appends count bytes from the sender to bytes; false when it stopped.
  bool receive(std::vector<std::uint8_t>& bytes, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
      std::uint8_t byte = 0;
      for (int i = 0; i < 8; ++i) {
        std::uint8_t pc = lines::kReleased;
        if (!awaitPc([&](std::uint8_t drive) { return (pc = drive) != lines::kReleased; }))
          return false;
        bool one = pc == lines::kPullOneBitLine;
        if (one) byte = static_cast<std::uint8_t>(byte | 1u << i);
        wire_->drive(one ? lines::kPullZeroBitLine : lines::kPullOneBitLine);
        if (!awaitPc([](std::uint8_t drive) { return drive == lines::kReleased; })) return false;
        wire_->drive(lines::kReleased);
      }
      bytes.push_back(byte);
    }
    return true;
  }

  // Waits until the sender pulls a line for its next bit; false when it
  // does not.
  bool awaitPull() {
    return awaitPc([](std::uint8_t drive) { return drive != lines::kReleased; });
  }

  // Sends count bytes 0x00; false when the sender stopped answering.
  bool sendZeros(std::size_t count) {
    for (std::size_t bit = 0; bit < 8 * count; ++bit) {
      wire_->drive(lines::kPullZeroBitLine);
      if (!awaitPc([](std::uint8_t drive) { return drive == lines::kPullOneBitLine; }))
        return false;
      wire_->drive(lines::kReleased);
      if (!awaitPc([](std::uint8_t drive) { return drive == lines::kReleased; })) return false;
    }
    return true;
  }

 private:
  template <typename Done>
  bool awaitPc(Done done) {
    return pollUntil([&] { return done(wire_->peer()); }, kBoundSeconds);
  }

  std::unique_ptr<wire::Wire> wire_;
};

void makeSparse(const std::string& path, off_t size) {
  writeFile(path, {});
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

std::vector<unsigned char> withByte136(std::size_t size, unsigned char value) {
  auto bytes = patternBytes(size);
  bytes[136] = value;
  return bytes;
}

struct Announced {
  const char* what;
  const char* sender;
  int readyChecks;
  void (*writeInput)(const std::string& path);
  std::vector<std::string> env;
  int requestId;
  std::vector<std::uint8_t> sizeBytes;  // the first four data bytes of the send request
  // The end of the warning on stderr that the size does not fit 24 bits:
  // the size and its low 24 bits, which the device is told; null for none.
  const char* warning;
};

void PrintTo(const Announced& row, std::ostream* out) { *out << row.what; }

// Without byte 136 the family is the first, whatever the memory past the
// bytes read holds: glibc fills it with ~MALLOC_PERTURB_ (0xA5, bit 5 set),
// AddressSanitizer with 0xBE (bit 5 set too).
const Announced kAnnounced[] = {
    {"kadrix_136_bytes_no_family_byte",
     "kadrix",
     2,
     [](const std::string& path) { writeFile(path, patternBytes(136)); },
     {"MALLOC_PERTURB_=90"},
     0x08,
     {136, 0, 0, 0},
     nullptr},
    {"kadrix_137_bytes_family_bit_set",
     "kadrix",
     2,
     [](const std::string& path) { writeFile(path, withByte136(137, 0x20)); },
     {},
     0x18,
     {137, 0, 0, 0},
     nullptr},
    {"kadrix_16_MiB_less_one",
     "kadrix",
     2,
     [](const std::string& path) { makeSparse(path, (1 << 24) - 1); },
     {},
     0x08,
     {0xFF, 0xFF, 0xFF, 0},
     nullptr},
    {"kadrix_16_MiB",
     "kadrix",
     2,
     [](const std::string& path) { makeSparse(path, 1 << 24); },
     {},
     0x08,
     {0, 0, 0, 0},
     " is 16777216 bytes long, 16 MiB or more; the device is told only the low 24 bits of its "
     "size (0)\n"},
    {"kadrix_16_MiB_and_300_bytes",
     "kadrix",
     2,
     [](const std::string& path) { makeSparse(path, (1 << 24) + 300); },
     {},
     0x08,
     {0x2C, 0x01, 0, 0},
     " is 16777516 bytes long, 16 MiB or more; the device is told only the low 24 bits of its "
     "size (300)\n"},
    // The largest image kadrix takes: one byte more and it is refused.
    {"kadrix_2_GiB_less_one",
     "kadrix",
     2,
     [](const std::string& path) { makeSparse(path, 0x7FFFFFFF); },
     {},
     0x08,
     {0xFF, 0xFF, 0xFF, 0},
     " is 2147483647 bytes long, 16 MiB or more; the device is told only the low 24 bits of its "
     "size (16777215)\n"},
    {"peloran_announcing_16_MiB_less_one",
     "peloran",
     3,
     [](const std::string& path) {
       writeFile(path, container({{"BIG", patternBytes(10), -1, 0x00FFFFFF}}));
     },
     {},
     0x08,
     {0xFF, 0xFF, 0xFF, 0},
     nullptr},
    {"peloran_announcing_48_MiB_and_258_bytes",
     "peloran",
     3,
     [](const std::string& path) {
       writeFile(path, container({{"BIG", patternBytes(10), -1, 0x03000102}}));
     },
     {},
     0x08,
     {0x02, 0x01, 0, 0},
     " is 50331906 bytes long, 16 MiB or more; the device is told only the low 24 bits of its "
     "size (258)\n"},
};

class Announcement : public ::testing::TestWithParam<Announced> {};

// The device answers the ready checks, takes the send request and then
// falls silent; the sender is stopped there.
TEST_P(Announcement, TheSendRequestAsTheDeviceSeesIt) {
  const Announced& row = GetParam();
  TempDir dir;
  HandPlayedDevice device(dir.path("wire"));
  row.writeInput(dir.path("input"));
  std::vector<std::string> env = {"ORVO_LINK=" + dir.path("wire"), "ORVO_TIMEOUT=20"};
  env.insert(env.end(), row.env.begin(), row.env.end());
  Process sender({program(row.sender), dir.path("input")}, env);

  std::vector<std::uint8_t> machineIds;
  for (int check = 0; check < row.readyChecks; ++check) {
    std::vector<std::uint8_t> packet;
    ASSERT_TRUE(device.receive(packet, 4)) << "ready check " << check + 1;
    EXPECT_EQ(int(packet[1]), 0x68) << "ready check " << check + 1;
    machineIds.push_back(packet[0]);
    ASSERT_TRUE(device.sendZeros(4)) << "the reply to ready check " << check + 1;
  }
  std::vector<std::uint8_t> request;
  ASSERT_TRUE(device.receive(request, 4)) << "the send request's header";
  ASSERT_TRUE(device.receive(request, (request[2] | request[3] << 8) + 2u)) << "the send request";
  sender.signal(SIGTERM);
  Finished run = sender.finish(10);

  EXPECT_EQ(int(machineIds[0]), 0x00);
  for (std::size_t k = 1; k < machineIds.size(); ++k) EXPECT_EQ(int(machineIds[k]), row.requestId);
  EXPECT_EQ(int(request[0]), row.requestId);
  EXPECT_EQ(int(request[1]), 0xC9);
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin() + 4, request.begin() + 8), row.sizeBytes);
  if (row.warning != nullptr) {
    EXPECT_THAT(joinedRows(run.err), HasSubstr(std::string(row.sender) + ": warning: "));
    EXPECT_THAT(joinedRows(run.err), HasSubstr(dir.path("input") + row.warning));
  } else {
    EXPECT_THAT(joinedRows(run.err), Not(HasSubstr("16 MiB or more")));
  }
}

INSTANTIATE_TEST_SUITE_P(BothSenders, Announcement, ::testing::ValuesIn(kAnnounced),
                         [](const auto& info) { return std::string(info.param.what); });

// With no limit on the waits, what peloran has printed is on stdout while it
// waits: the port line while the device has not answered at all, the first
// ready check once its bits have been taken and no reply comes, and every
// byte that went over when the device falls silent in the middle of a packet.
TEST(PeloranTrace, IsOnStdoutBeforeEveryWait) {
  TempDir dir;
  HandPlayedDevice device(dir.path("wire"));
  writeFile(dir.path("app.xxu"), container({{"APP", patternBytes(10)}}));
  Process sender({program("peloran"), dir.path("app.xxu")},
                 {"ORVO_LINK=" + dir.path("wire"), "ORVO_TIMEOUT=0"});
  EXPECT_EQ(sender.readLine(10), "Using port : 0x378\n");
  std::vector<std::uint8_t> packet;
  ASSERT_TRUE(device.receive(packet, 4));
  EXPECT_EQ(sender.readLine(10), "Send : 00 68 00 00 \n");
  ASSERT_TRUE(device.sendZeros(4));
  ASSERT_TRUE(device.receive(packet, 2));
  ASSERT_TRUE(device.awaitPull());
  sender.signal(SIGTERM);
  Finished end = sender.finish(10);
  EXPECT_EQ(end.status, 128 + SIGTERM);
  EXPECT_EQ(end.out, "Get : 00 00 00 00 \nSend : 08 68 ");
}

}  // namespace
