#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "common/clock.h"
#include "device/emulator.h"
#include "device/paced_lines.h"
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

// The second ready check names the family by its request ID; laterReadyId
// is the machine ID of those after it, which must repeat it.
void applicationOpening(std::uint32_t size, int readyChecks, std::uint8_t requestId = 0x08,
                        std::uint8_t laterReadyId = 0x08) {
  packet(Step::FirstReady, 0x00);
  for (int check = 1; check < readyChecks; ++check)
    packet(Step::Ready, check == 1 ? requestId : laterReadyId);
  const std::uint8_t name[2] = {1, 'A'};
  sendRequest(quiet, requestId, size, TYPE_APPLICATION, name);
  readReply(quiet, Step::Request);
  packet(Step::RequestAck, requestId);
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

void dataPacket(const std::vector<unsigned char>& data, std::uint16_t checkSumOffset = 0,
                std::uint8_t transferId = 0x88) {
  sendHeader(quiet, Step::Data, transferId, static_cast<std::uint16_t>(data.size()));
  std::uint16_t CheckSum = 0;
  for (unsigned char byte : data) CheckSum = addToCheckSum(CheckSum, sendOrvo(byte));
  sendCheckSum(quiet, static_cast<std::uint16_t>(CheckSum + checkSumOffset));
  readReply(quiet, Step::Data);
}

// A send request with this data, whatever it says.
void requestWithData(const std::vector<std::uint8_t>& data) {
  sendHeader(quiet, Step::Request, 0x08, static_cast<std::uint16_t>(data.size()));
  std::uint16_t CheckSum = 0;
  for (std::uint8_t Octet : data) CheckSum = addToCheckSum(CheckSum, sendOrvo(Octet));
  sendCheckSum(quiet, CheckSum);
  readReply(quiet, Step::Request);
}

// The send request of a system image of 300 bytes, with a fourth size byte.
void requestWithFourthSizeByte(std::uint8_t fourth) {
  requestWithData({0x2C, 0x01, 0x00, fourth, TYPE_SYSTEM_IMAGE, 0});
}

// A system image's transfer whose send request has this data.
void systemImageRequesting(const std::vector<std::uint8_t>& requestData,
                           const std::vector<unsigned char>& data) {
  packet(Step::FirstReady, 0x00);
  packet(Step::Ready, 0x08);
  requestWithData(requestData);
  packet(Step::RequestAck, 0x88);
  dataPacket(data);
  packet(Step::End, 0x88);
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
  DeviceOptions vanishingAt7;
  vanishingAt7.faults.push_back({Fault::Kind::Vanish, {FaultPoint::Unit::Packet, 7}});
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
      // The second family's ID, so that the third check is held to the
      // second's and not to the first family's.
      {"a third ready check that does not repeat the second's machine ID",
       [&] {
         applicationOpening(300, APPLICATION_READY_CHECKS, 0x18, 0x08);
         dataPacket(data, 0, 0x98);
         packet(Step::End, 0x98);
       },
       "violation: ready check with machine ID 0x08 instead of 0x18", "invalid"},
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
      {"a send request of a system image with a name",
       [&] {
         systemImageRequesting({0x2C, 0x01, 0, 0, TYPE_SYSTEM_IMAGE, 1, 'A'}, data);
       },
       "violation: system image announced with a name", "invalid"},
      {"a send request of an unknown type",
       [&] {
         systemImageRequesting({0x2C, 0x01, 0, 0, 0x42, 0}, data);
       },
       "violation: send request of unknown type 0x42", "invalid"},
      {"a send request whose name is not as long as it says",
       [&] {
         systemImageRequesting({0x2C, 0x01, 0, 0, TYPE_SYSTEM_IMAGE, 2, 'A'}, data);
       },
       "violation: send request with a name length of 2 but 7 bytes of data", "invalid"},
      {"a send request too short to say anything",
       [&] {
         systemImageRequesting({0x2C, 0x01, 0, 0}, data);
       },
       "violation: send request with 4 bytes of data, fewer than 6", "invalid"},
      {"a ready check with a length field",
       [&] {
         sendHeader(quiet, Step::FirstReady, 0x00, 5);
         readReply(quiet, Step::FirstReady);
         afterFirstReady(300);
         dataPacket(data);
         packet(Step::End, 0x88);
       },
       "violation: ready check with length field 5 instead of 0", "invalid"},
      // More than announced is only noted: the device was told the low 24
      // bits of the size.
      {"more bytes than announced",
       [&] {
         opening(100);
         dataPacket(data);
         packet(Step::End, 0x88);
       },
       "note: 200 bytes received beyond the 100 announced", "complete"},
      {"a continue packet after a short block",
       [&] {
         opening(300);
         dataPacket(data);
         packet(Step::Continue, 0x88);
         packet(Step::ContinueAck, 0x88);
         dataPacket({});
         packet(Step::End, 0x88);
       },
       "violation: continue packet after a block of 300 bytes, which should have been the last",
       "invalid"},
      {"an end-of-transmission packet after a full block",
       [&] {
         opening(SYSTEM_IMAGE_FULL_BLOCK);
         dataPacket(patternBytes(SYSTEM_IMAGE_FULL_BLOCK));
         packet(Step::End, 0x88);
       },
       "violation: end-of-transmission packet after a full block: an empty last block should "
       "follow",
       "invalid"},
      {"a block longer than a full one",
       [&] {
         opening(SYSTEM_IMAGE_FULL_BLOCK + 1);
         dataPacket(patternBytes(SYSTEM_IMAGE_FULL_BLOCK + 1));
         packet(Step::End, 0x88);
       },
       "violation: block 1 of 65531 bytes, more than 65530", "invalid"},
      {"an acknowledge with the request ID where the transfer ID goes",
       [&] {
         packet(Step::FirstReady, 0x00);
         packet(Step::Ready, 0x08);
         const std::uint8_t noName[1] = {0};
         sendRequest(quiet, 0x08, 300, TYPE_SYSTEM_IMAGE, noName);
         readReply(quiet, Step::Request);
         packet(Step::RequestAck, 0x08);
         dataPacket(data);
         packet(Step::End, 0x88);
       },
       "violation: acknowledge with machine ID 0x08 instead of 0x88", "invalid"},
      {"a fault the transfer ends before",
       [&] {
         opening(300);
         dataPacket(data);
         packet(Step::End, 0x88);
       },
       "note: the fault at packet:7 never struck: the transfer ended first", "complete", 30,
       vanishingAt7},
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

// orvosim, with these options before its wire, against a sender that this
// test plays on the wire as a Link: how orvosim ended.
Finished orvosimFacing(const std::vector<std::string>& options, const std::function<void()>& sender,
                       TurnHold hold = {}, double senderTimeout = 5) {
  TempDir dir;
  std::vector<std::string> argv = {program("orvosim")};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(dir.path("wire"));
  Process device(argv);
  std::string ready = device.readLine();
  EXPECT_NE(ready.find("waiting for a sender"), std::string::npos) << ready;
  {
    std::string error;
    auto port = openNamedLink(dir.path("wire"), error);
    EXPECT_TRUE(port) << error;
    if (port) {
      Link link(std::move(port), {senderTimeout, senderTimeout}, hold);
      releaseLines();
      try {
        sender();
      } catch (const LinkTimeout&) {
        // What orvosim made of it is what is tested.
      }
    }
  }
  Finished ended = device.finish();
  ended.out = ready + ended.out;
  return ended;
}

// A reply of another length is the next reply only: a sender that reads it
// whole goes on as usual, and the transfer is complete.  64 bytes is the
// longest, the reply's 4 bytes over and over.
TEST(OrvosimReplyLength, OnlyTheNextReplyAndUpTo64Bytes) {
  std::vector<std::uint8_t> firstReply;
  const auto data = patternBytes(300);
  Finished device = orvosimFacing(
      {"--timeout", "2", "--reply4", "11223344", "--reply-length", "packet:1,64"}, [&] {
        sendHeader(quiet, Step::FirstReady, 0x00, 0);
        for (int k = 0; k < 64; ++k) firstReply.push_back(getOrvo());
        afterFirstReady(300);
        dataPacket(data);
        packet(Step::End, 0x88);
      });
  EXPECT_EQ(device.status, 0) << device.out << device.err;
  EXPECT_NE(device.out.find("orvosim: fault: answers the ready check with 64 reply bytes instead "
                            "of 4, after 4 bytes and 1 packets from the sender\n"),
            std::string::npos)
      << device.out;
  EXPECT_NE(device.out.find("orvosim: transfer complete\n"), std::string::npos) << device.out;
  std::vector<std::uint8_t> pattern;
  for (int k = 0; k < 16; ++k) pattern.insert(pattern.end(), {0x11, 0x22, 0x33, 0x44});
  EXPECT_EQ(firstReply, pattern);
}

// A device with a pace of its own sees a release only if it lasts until
// its next look.  A sender that pulls its next line as soon as a reply's
// last bit is done, without holding the turn, leaves the device waiting for
// a release it never saw: orvosim must not follow it.  It balks at the
// first turn, or, were it ever late enough there to read the release from
// the wire's memory, at one of the later ones.  The sender waits longer
// than orvosim: a sender that gives up releases its lines, the very release
// the device waits for.
TEST(OrvosimPace, ASenderThatNeverHoldsTheTurnIsNotFollowed) {
  const auto data = patternBytes(10);
  Finished device = orvosimFacing(
      {"--timeout", "0.3", "--pace", "2000"},
      [&] {
        opening(10);
        dataPacket(data);
        packet(Step::End, 0x88);
      },
      TurnHold{0, 0, 0}, 1.5);
  EXPECT_EQ(device.status, 1) << device.out << device.err;
  EXPECT_NE(device.out.find("orvosim: violation: the sender stopped taking the reply to the "),
            std::string::npos)
      << device.out << device.err;
}

// The PC's end of a wire on a PC that looks at the lines only every 0.2 ms
// and sees only their level then, as a slow PC polling a cable does.  It
// plays the handshake of the senders' bits.
class SamplingPc {
 public:
  explicit SamplingPc(const std::string& wirePath) {
    std::string error;
    wire_ = wire::Wire::attach(wirePath, error);
    EXPECT_TRUE(wire_) << error;
  }

  // Each false when the device did not go on within the bound.
  bool send(std::uint8_t Octet) {
    for (int i = 0; i < 8; ++i) {
      bool one = (Octet >> i) & 1;
      auto acknowledged = one ? lines::pullsZeroBitLine : lines::pullsOneBitLine;
      drive(one ? lines::kPullOneBitLine : lines::kPullZeroBitLine);
      if (!awaitLevel(acknowledged)) return false;
      drive(lines::kReleased);
      if (!awaitLevel([&](std::uint8_t level) { return !acknowledged(level); })) return false;
    }
    return true;
  }
  bool receive(std::uint8_t& Octet) {
    Octet = 0;
    for (int i = 0; i < 8; ++i) {
      std::uint8_t level = lines::kReleased;
      if (!awaitLevel([&](std::uint8_t now) { return (level = now) != lines::kReleased; }))
        return false;
      bool one = lines::pullsOneBitLine(level);
      if (one) Octet = static_cast<std::uint8_t>(Octet | 1u << i);
      drive(one ? lines::kPullZeroBitLine : lines::kPullOneBitLine);
      auto bitLine = one ? lines::pullsOneBitLine : lines::pullsZeroBitLine;
      if (!awaitLevel([&](std::uint8_t now) { return !bitLine(now); })) return false;
      drive(lines::kReleased);
    }
    return true;
  }

 private:
  static constexpr long kSampleNanoseconds = 200000;
  static constexpr double kBoundSeconds = 10;

  void drive(std::uint8_t value) {
    own_ = value;
    wire_->drive(value);
  }
  // The level of the lines, in the drive encoding, at each sample until
  // done(level); false when the bound ran out first.  The sleep is the PC's
  // pace, not a wait for the device.
  template <typename Done>
  bool awaitLevel(Done done) {
    const double bound = monotonicSeconds() + kBoundSeconds;
    for (;;) {
      const timespec sample{0, kSampleNanoseconds};
      nanosleep(&sample, nullptr);
      if (done(static_cast<std::uint8_t>(own_ & wire_->peerNow()))) return true;
      if (monotonicSeconds() > bound) return false;
    }
  }

  std::unique_ptr<wire::Wire> wire_;
  std::uint8_t own_ = lines::kReleased;
};

// At the turn from a packet to its reply, the paced device releases its
// acknowledgment and then pulls the line of its first reply bit: the release
// must last a look, or a PC that samples the lines misses it.  Here the two
// are the same line (the ready check ends in a 0-bit, acknowledged on the
// one-bit line, and the reply starts with a 1-bit).
TEST(OrvosimPace, APcThatSamplesEvery200MicrosecondsGetsTheReply) {
  TempDir dir;
  Process device({program("orvosim"), "--timeout", "10", "--pace", "5000", "--reply4", "11223344",
                  dir.path("wire")});
  ASSERT_NE(device.readLine().find("waiting for a sender"), std::string::npos);
  SamplingPc pc(dir.path("wire"));
  for (std::uint8_t Octet : {FIRST_READY_ID, CMD_READY, std::uint8_t{0}, std::uint8_t{0}})
    ASSERT_TRUE(pc.send(Octet)) << "the device stopped taking the ready check";
  std::vector<std::uint8_t> reply(4);
  for (auto& Octet : reply) ASSERT_TRUE(pc.receive(Octet)) << "the PC missed the device's drive";
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
  device.signal(SIGTERM);
  EXPECT_EQ(device.finish().status, 128 + SIGTERM);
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

// The PC's end of lines that the test publishes on: what a lossless read
// takes next, and what a look sees now.
class PublishedLines : public LevelLines {
 public:
  std::vector<std::uint8_t> published{lines::kReleased};
  void drive(std::uint8_t) override {}
  std::uint8_t pcDrive() override {
    if (read_ + 1 < published.size()) ++read_;
    return published[read_];
  }
  std::uint8_t pcLevel() override {
    read_ = published.size() - 1;
    return published.back();
  }

 private:
  std::size_t read_ = 0;
};

// The paced device sees the level at its looks, a period apart: a release
// between two looks goes unseen.  When the system did not run it for a
// while, it takes what it missed from the wire's memory, one value a look,
// and then looks a period apart again.
TEST(OrvosimPace, LooksAPeriodApartAndCatchesUpAfterAStall) {
  constexpr double kPeriod = 0.005;
  PublishedLines wire;
  SteppingDeviceClock clock(kPeriod / 100);
  PacedLines device(wire, kPeriod, clock);
  EXPECT_EQ(device.pcDrive(), lines::kReleased);
  wire.published.insert(wire.published.end(),
                        {lines::kPullOneBitLine, lines::kReleased, lines::kPullZeroBitLine});
  double before = clock.seconds();
  EXPECT_EQ(device.pcDrive(), lines::kPullZeroBitLine) << "a release between looks is seen";
  EXPECT_NEAR(clock.seconds() - before, kPeriod, kPeriod / 10);

  wire.published.insert(wire.published.end(), {lines::kReleased, lines::kPullOneBitLine});
  clock.sleep(10 * kPeriod);  // the system ran something else
  EXPECT_EQ(device.pcDrive(), lines::kReleased) << "what the device missed is lost";
  before = clock.seconds();
  EXPECT_EQ(device.pcDrive(), lines::kPullOneBitLine);
  EXPECT_NEAR(clock.seconds() - before, kPeriod, kPeriod / 10) << "the looks bunch after a stall";
}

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
