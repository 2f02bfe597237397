#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "common/clock.h"
#include "device/emulator.h"
#include "link/backends.h"
#include "link/console.h"
#include "link/driver.h"
#include "link/packet.h"
#include "tests/process.h"
#include "tests/stepping_clock.h"
#include "wire/lines.h"

namespace {

// Real time until the sender is done; then every reading jumps far ahead,
// so that the device's wait on a sender that has stopped ends at once.
class SenderBoundClock : public DeviceClock {
 public:
  double now() override {
    if (senderDone) ahead_ += 1e6;
    return monotonicSeconds() + ahead_;
  }
  void sleep(double seconds) override { realClock().sleep(seconds); }
  std::atomic<bool> senderDone{false};

 private:
  double ahead_ = 0;  // read and written by the device's thread only
};

struct Checked {
  TransferReport report;
  std::string text;  // the report as orvosim prints it
};

// Plays a sender that goes wrong, in this process, against the device on
// another thread.
Checked deviceFacing(const std::function<void()>& sender, double senderTimeout = 30,
                     const DeviceOptions& options = {}) {
  TempDir dir;
  std::string error;
  auto deviceEnd = wire::Wire::create(dir.path("wire"), error);
  EXPECT_TRUE(deviceEnd) << error;
  if (!deviceEnd) return {};
  WireLines lines(*deviceEnd);
  SenderBoundClock clock;
  Checked checked;
  std::thread device([&] { checked.report = runDevice(lines, options, nullptr, clock); });
  {
    auto port = openNamedLink(dir.path("wire"), error);
    EXPECT_TRUE(port) << error;
    if (port) {
      Link link(std::move(port), {senderTimeout, senderTimeout});
      releaseLines();
      try {
        sender();
      } catch (const LinkTimeout&) {
        // The sender gave up on a device it confused: what the device saw
        // is what is tested.
      }
    }
  }
  clock.senderDone = true;
  device.join();
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&text, &length);
  printReport(checked.report, "", out);
  std::fclose(out);
  checked.text.assign(text, length);
  std::free(text);
  return checked;
}

ProgressConsole quiet;

void packet(Step step, std::uint8_t machineId) { headerOnlyExchange(quiet, step, machineId); }

// What follows the first ready check when a system image is announced.
void afterFirstReady(std::uint32_t size, int readyChecks = SYSTEM_IMAGE_READY_CHECKS) {
  for (int check = 1; check < readyChecks; ++check) packet(Step::Ready, 0x08);
  const std::uint8_t noName[1] = {0};
  sendRequest(quiet, 0x08, size, TYPE_SYSTEM_IMAGE, noName);
  readReply(quiet, Step::Request);
  packet(Step::RequestAck, 0x88);
}

void opening(std::uint32_t size, int readyChecks = SYSTEM_IMAGE_READY_CHECKS) {
  packet(Step::FirstReady, 0x00);
  afterFirstReady(size, readyChecks);
}

// laterReadyId: the machine ID of the ready checks after the second, which
// must repeat the second's.
void applicationOpening(std::uint32_t size, int readyChecks, std::uint8_t laterReadyId = 0x08) {
  packet(Step::FirstReady, 0x00);
  for (int check = 1; check < readyChecks; ++check)
    packet(Step::Ready, check == 1 ? 0x08 : laterReadyId);
  const std::uint8_t name[2] = {1, 'A'};
  sendRequest(quiet, 0x08, size, TYPE_APPLICATION, name);
  readReply(quiet, Step::Request);
  packet(Step::RequestAck, 0x08);
}

// The first ready check, whose first bit (a 0-bit) starts with both lines
// pulled: the device reads every drive in turn, so it sees both.
void firstReadyPullingBothLines() {
  PortBackend& port = Link::current()->port();
  for (int i = 0; i < 8; ++i) {
    if (i == 0) port.writeData(0);
    port.writeData(lines::kPullZeroBitLine);
    Wait1(lines::kOneBitLine);
    port.writeData(lines::kReleased);
    Wait2(lines::kOneBitLine);
  }
  for (std::uint8_t Octet : {CMD_READY, std::uint8_t{0}, std::uint8_t{0}}) sendOrvo(Octet);
  readReply(quiet, Step::FirstReady);
}

void dataPacket(const std::vector<unsigned char>& data, std::uint16_t checkSumOffset = 0) {
  sendHeader(quiet, Step::Data, 0x88, static_cast<std::uint16_t>(data.size()));
  std::uint16_t CheckSum = 0;
  for (unsigned char byte : data) CheckSum = addToCheckSum(CheckSum, sendOrvo(byte));
  sendCheckSum(quiet, static_cast<std::uint16_t>(CheckSum + checkSumOffset));
  readReply(quiet, Step::Data);
}

// The send request of a system image of 300 bytes, with a fourth size byte.
void requestWithFourthSizeByte(std::uint8_t fourth) {
  sendHeader(quiet, Step::Request, 0x08, REQUEST_DATA_FIXED);
  std::uint16_t CheckSum = 0;
  const std::uint8_t fixed[REQUEST_DATA_FIXED] = {0x2C, 0x01, 0x00, fourth, TYPE_SYSTEM_IMAGE, 0};
  for (std::uint8_t Octet : fixed) CheckSum = addToCheckSum(CheckSum, sendOrvo(Octet));
  sendCheckSum(quiet, CheckSum);
  readReply(quiet, Step::Request);
}

// An application of one full block, then the empty block that ends it.
void fullBlockApplication(const std::vector<unsigned char>& block) {
  applicationOpening(static_cast<std::uint32_t>(block.size()), APPLICATION_READY_CHECKS);
  dataPacket(block);
  packet(Step::Continue, 0x08);
  packet(Step::ContinueAck, 0x88);
  dataPacket({});
  packet(Step::End, 0x88);
}

TEST(OrvosimChecks, ReportsWhatTheSenderGotWrong) {
  auto startsWithZero = patternBytes(APPLICATION_FULL_BLOCK);
  startsWithZero[0] = 0;
  startsWithZero[1] = 1;
  DeviceOptions noGrace;
  noGrace.graceSeconds = 0;
  const auto data = patternBytes(300);
  struct Case {
    const char* what;
    std::function<void()> sender;
    const char* says;
    const char* verdict;  // how the report ends: "complete", "invalid" or "incomplete"
    double senderTimeout = 30;
    DeviceOptions options = {};
  };
  const Case cases[] = {
      {"a valid transfer",
       [&] {
         opening(300);
         dataPacket(data);
         packet(Step::End, 0x88);
       },
       "transfer complete", "complete"},
      {"a bad checksum",
       [&] {
         opening(300);
         dataPacket(data, 1);
         packet(Step::End, 0x88);
       },
       "violation: bad checksum on data packet 1", "invalid"},
      {"a checksum wrong only in its high byte",
       [&] {
         opening(300);
         dataPacket(data, 0x100);
         packet(Step::End, 0x88);
       },
       "violation: bad checksum on data packet 1", "invalid"},
      {"one ready check too many for a system image",
       [&] {
         opening(300, 3);
         dataPacket(data);
         packet(Step::End, 0x88);
       },
       "3 ready checks before the send request of a system image instead of 2", "invalid"},
      {"one ready check too many for an application",
       [&] {
         applicationOpening(300, 4);
         dataPacket(data);
         packet(Step::End, 0x88);
       },
       "4 ready checks before the send request of an application instead of 3", "invalid"},
      {"both lines pulled at once",
       [&] {
         firstReadyPullingBothLines();
         afterFirstReady(300);
         dataPacket(data);
         packet(Step::End, 0x88);
       },
       "violation: the sender pulled both lines at once", "invalid"},
      {"a wrong machine ID",
       [&] {
         opening(300);
         dataPacket(data);
         packet(Step::End, 0x08);
       },
       "end-of-transmission packet with machine ID 0x08 instead of 0x88", "invalid"},
      {"a first ready check with the request ID", [&] { packet(Step::FirstReady, 0x08); },
       "ready check with machine ID 0x08 instead of 0x00", "incomplete"},
      {"data before the send request",
       [&] {
         packet(Step::FirstReady, 0x00);
         dataPacket(data);
       },
       "data packet (command ID 0x15) while waiting for a ready check or the send request",
       "incomplete"},
      {"fewer bytes than announced",
       [&] {
         opening(1000);
         dataPacket(data);
         packet(Step::End, 0x88);
       },
       "300 bytes received, fewer than the 1000 announced", "invalid"},
      {"one ready check too few for an application",
       [&] {
         packet(Step::FirstReady, 0x00);
         packet(Step::Ready, 0x08);
         const std::uint8_t name[2] = {1, 'A'};
         sendRequest(quiet, 0x08, 0, TYPE_APPLICATION, name);
         readReply(quiet, Step::Request);
       },
       "2 ready checks before the send request of an application instead of 3", "incomplete"},
      {"a sender that stops halfway", [&] { opening(300); }, "transfer incomplete", "incomplete"},
      {"a third ready check that does not repeat the second's machine ID",
       [&] {
         applicationOpening(300, APPLICATION_READY_CHECKS, 0x18);
         dataPacket(data);
         packet(Step::End, 0x88);
       },
       "violation: ready check with machine ID 0x18 instead of 0x08", "invalid"},
      // The sender has ended, out of turn: the device says so at once rather
      // than wait for a block that is not coming.
      {"an end-of-transmission packet where a block should come",
       [&] {
         opening(300);
         packet(Step::End, 0x88);
       },
       "violation: end-of-transmission packet (command ID 0x92) while waiting for a data packet",
       "invalid"},
      {"a fourth size byte",
       [&] {
         packet(Step::FirstReady, 0x00);
         packet(Step::Ready, 0x08);
         requestWithFourthSizeByte(0x01);
         packet(Step::RequestAck, 0x88);
         dataPacket(data);
         packet(Step::End, 0x88);
       },
       "violation: send request whose fourth size byte is 0x01", "invalid"},
      // Its first two bytes are not both 0, so it is no empty block even
      // without a grace period; the sender's wait is short, so that a device
      // that misreads it lets the test end soon.
      {"a full block that starts with 00 01, without a grace period",
       [&] { fullBlockApplication(startsWithZero); }, "transfer complete", "complete", 2, noGrace},
      // The device answers what it took for a packet while the sender goes
      // on: both wait for the other, and the sender gives up first.
      {"garbage",
       [&] {
         for (unsigned char byte : patternBytes(64, 9)) sendOrvo(byte);
       },
       "transfer incomplete", "incomplete", 0.3},
  };
  for (const Case& c : cases) {
    Checked device = deviceFacing(c.sender, c.senderTimeout, c.options);
    EXPECT_NE(device.text.find(c.says), std::string::npos) << c.what << ":\n" << device.text;
    const std::string verdict = std::string("orvosim: transfer ") + c.verdict + "\n";
    EXPECT_TRUE(device.text.ends_with(verdict)) << c.what << ":\n" << device.text;
    EXPECT_EQ(device.report.valid(), verdict == "orvosim: transfer complete\n") << c.what;
  }
}

// A device clock that moves a step at each reading, and a sleep's length at
// each sleep: the device's waits end after a known number of polls.
class SteppingDeviceClock : public DeviceClock {
 public:
  explicit SteppingDeviceClock(double stepSeconds) : step_(stepSeconds) {}
  double now() override { return seconds_ += step_; }
  void sleep(double seconds) override { seconds_ += seconds; }
  double seconds() const { return seconds_; }

 private:
  double step_;
  double seconds_ = 0;
};

// Lines no sender ever comes to, whose waits let no real time pass.
class NoSender : public DeviceLines {
 public:
  void drive(std::uint8_t) override {}
  std::uint8_t pcDrive() override { return lines::kReleased; }
  PollPause& pause() override { return noPause_; }

 private:
  NoPause noPause_;
};

// The wait for the first sender ends at its limit, not at the next whole
// second the device looks whether its lines are still there.
TEST(OrvosimFirstWait, EndsAtItsLimit) {
  for (double limit : {0.3, 2.5}) {
    char says[64];
    std::snprintf(says, sizeof says, "no sender came within %g s", limit);
    SCOPED_TRACE(says);
    DeviceOptions options;
    options.firstWaitSeconds = limit;
    NoSender lines;
    SteppingDeviceClock clock(0.001);
    TransferReport report = runDevice(lines, options, nullptr, clock);
    EXPECT_GE(clock.seconds(), limit);
    EXPECT_LT(clock.seconds(), limit + 0.05);
    EXPECT_EQ(report.violations, std::vector<std::string>{says});
  }
}

}  // namespace
