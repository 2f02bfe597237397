// The bridge's client against the built firmware, run by simavr with
// orvosim's own device on its pins (bridge/harness), and the frame codec
// they share.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/host/client.h"
#include "bridge/protocol.h"
#include "common/clock.h"
#include "tests/bridge_rig.h"
#include "tests/process.h"
#include "tests/terminal_settings.h"
#include "wire/lines.h"
#include "wire/wire.h"

using testing::HasSubstr;

namespace {

TEST(BridgeFrame, KeepsEveryByteAndNoZeroInside) {
  std::vector<std::vector<std::uint8_t>> bodies = {
      {'S', 0, 0, 0, 0},
      {'S', 1, 0xFF, 0x00, 0x01},
      {'R', 0, 4},
      std::vector<std::uint8_t>(BRIDGE_MOST_BODY - 2, 0),
      std::vector<std::uint8_t>(BRIDGE_MOST_BODY - 2, 0x5A),
  };
  for (const auto& body : bodies) {
    std::vector<std::uint8_t> frame = bridge::encodeFrame(body);
    ASSERT_EQ(frame.back(), 0);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), 1);
    EXPECT_LE(frame.size(), static_cast<std::size_t>(BRIDGE_MOST_ENCODED));
    std::vector<std::uint8_t> decoded;
    ASSERT_TRUE(bridge::decodeFrame(std::span(frame).first(frame.size() - 1), decoded));
    EXPECT_EQ(decoded, body);
  }
}

TEST(BridgeFrame, RefusesAFrameWithAByteChangedLostOrCut) {
  std::vector<std::uint8_t> body = {'S', 7, 1, 2, 0, 3};
  std::vector<std::uint8_t> frame = bridge::encodeFrame(body);
  frame.pop_back();
  std::vector<std::uint8_t> decoded;
  for (std::size_t k = 0; k < frame.size(); ++k) {
    std::vector<std::uint8_t> changed = frame;
    changed[k] ^= 0x10;
    EXPECT_FALSE(bridge::decodeFrame(changed, decoded)) << "byte " << k << " changed";
    std::vector<std::uint8_t> lost = frame;
    lost.erase(lost.begin() + static_cast<long>(k));
    EXPECT_FALSE(bridge::decodeFrame(lost, decoded)) << "byte " << k << " lost";
    EXPECT_FALSE(bridge::decodeFrame(std::span(frame).first(k), decoded)) << "cut at " << k;
  }
}

TEST(BridgeFrame, TheCheckIsTheOneTheFirmwareComputes) {
  // CRC-16 as avr-libc's _crc_ccitt_update: "123456789" gives 0x6F91.
  std::string digits = "123456789";
  std::vector<std::uint8_t> body(digits.begin(), digits.end());
  std::vector<std::uint8_t> frame = bridge::encodeFrame(body);
  ASSERT_EQ(frame.size(), body.size() + 4);
  EXPECT_EQ(frame[frame.size() - 3], 0x91);
  EXPECT_EQ(frame[frame.size() - 2], 0x6F);
}

// The next answer frame the bridge sends, read byte by byte from its port
// until the deadline; empty when none came.
std::vector<std::uint8_t> readAnswer(int port, double deadline) {
  std::vector<std::uint8_t> encoded;
  std::uint8_t byte = 0;
  while (monotonicSeconds() < deadline) {
    if (read(port, &byte, 1) != 1) continue;
    if (byte != 0) {
      encoded.push_back(byte);
      continue;
    }
    std::vector<std::uint8_t> decoded;
    if (bridge::decodeFrame(encoded, decoded) && decoded[0] == BRIDGE_ANSWER) return decoded;
    encoded.clear();
  }
  return {};
}

std::unique_ptr<bridge::Client> openBridge(const std::string& port, double helloSeconds = 3) {
  bridge::OpenFailure failure;
  auto client = bridge::Client::open(port, failure, helloSeconds);
  EXPECT_TRUE(client) << failure.finding << "; " << failure.remedy;
  return client;
}

// The ready check, as both senders begin: a header-only packet and its
// reply of 4 bytes.
const std::vector<std::uint8_t> kReadyCheck = {0x00, 0x68, 0x00, 0x00};

TEST(Bridge, SaysHelloWithItsVersionAndWindow) {
  TempDir dir;
  BridgeRig rig(dir);
  ASSERT_TRUE(rig.started());
  auto client = openBridge(rig.port());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->hello().protocol, BRIDGE_PROTOCOL_VERSION);
  EXPECT_EQ(client->hello().major, BRIDGE_FIRMWARE_MAJOR);
  EXPECT_EQ(client->hello().mostData, BRIDGE_MOST_DATA);
  EXPECT_GE(client->hello().bufferSize, 4 * BRIDGE_MOST_ENCODED);
  // A pseudo-terminal has no latency timer to set.
  EXPECT_FALSE(client->lowLatency());
  EXPECT_TRUE(client->release());
  EXPECT_EQ(rig.lines(), "lines: released");
}

TEST(Bridge, AnExchangeGoesOverAndTheLinesEndReleased) {
  TempDir dir;
  BridgeRig rig(dir);
  ASSERT_TRUE(rig.started());
  rig.startDevice({"--timeout", "2"});
  auto client = openBridge(rig.port());
  ASSERT_TRUE(client);
  client->setTimeouts(5, 5);
  std::size_t gone = 0;
  client->send(kReadyCheck, [&](std::size_t count) { gone = count; });
  std::vector<std::uint8_t> reply(4);
  client->receive(reply);
  EXPECT_EQ(gone, kReadyCheck.size()) << "a send ends once its bytes have gone";
  // orvosim answers a ready check with its machine ID and the ack.
  EXPECT_EQ(reply[1], 0x56);
  bridge::Reactions pace = client->reactions();
  EXPECT_GT(pace.slowestReaction, 0);
  EXPECT_GE(pace.lastHold, 20e-6);
  EXPECT_TRUE(client->release());
  EXPECT_EQ(client->linesPulled(), 0);
  EXPECT_EQ(rig.lines(), "lines: released");
}

TEST(Bridge, APacedDeviceIsMeasuredAndTheTurnHeldForIt) {
  TempDir dir;
  BridgeRig rig(dir);
  ASSERT_TRUE(rig.started());
  // A device that looks at its lines once every 100 us, as one on a cable
  // does: it must see both lines released after its last bit.
  rig.startDevice({"--timeout", "5", "--pace", "100"});
  auto client = openBridge(rig.port());
  ASSERT_TRUE(client);
  for (int exchange = 0; exchange < 2; ++exchange) {
    client->send(kReadyCheck);
    std::vector<std::uint8_t> reply(4);
    client->receive(reply);
    EXPECT_EQ(reply[1], 0x56) << "exchange " << exchange;
  }
  bridge::Reactions pace = client->reactions();
  EXPECT_GE(pace.slowestReaction, 50e-6);
  // Twice the slowest, at most 100 ms: a busy machine may slow the device.
  EXPECT_GE(pace.lastHold, std::min(0.1, 2 * pace.slowestReaction) * 0.99);
  EXPECT_TRUE(client->release());
  EXPECT_EQ(rig.lines(), "lines: released");
}

TEST(Bridge, ADeviceThatNeverAnswersTimesOutNamingTheExchange) {
  TempDir dir;
  BridgeRig rig(dir);  // no device on the wire: both lines stay released
  ASSERT_TRUE(rig.started());
  auto client = openBridge(rig.port());
  ASSERT_TRUE(client);
  client->setTimeouts(0.3, 0.3);
  client->setExchange("ready check");
  try {
    client->send(kReadyCheck);
    std::vector<std::uint8_t> reply(4);
    client->receive(reply);
    FAIL() << "no time-out";
  } catch (const bridge::Failure& failure) {
    EXPECT_EQ(failure.kind(), bridge::Failure::Kind::TimedOut);
    EXPECT_THAT(failure.what(),
                HasSubstr("no answer from the device to the ready check within 0.3 s"));
  }
  EXPECT_EQ(rig.lines(), "lines: released");
  // Refused until cleared, then it drives again.
  client->clear();
  EXPECT_TRUE(client->release());
}

TEST(Bridge, AFrameCutShortIsDroppedAndReported) {
  TempDir dir;
  BridgeRig rig(dir);
  ASSERT_TRUE(rig.started());
  rig.startDevice({"--timeout", "5"});
  auto client = openBridge(rig.port());
  ASSERT_TRUE(client);
  // Half of a send frame, and then nothing: the bridge must not wait for
  // its end for ever, nor drive what it holds.
  std::uint8_t body[] = {BRIDGE_SEND, 1, 0x00, 0x68, 0x00, 0x00};
  std::vector<std::uint8_t> frame = bridge::encodeFrame(body);
  ASSERT_EQ(write(client->descriptor(), frame.data(), 4), 4);
  try {
    client->reactions();  // its frame completes the cut one: a damaged frame
    FAIL() << "the cut frame passed";
  } catch (const bridge::Failure& failure) {
    EXPECT_EQ(failure.kind(), bridge::Failure::Kind::Broken);
    EXPECT_THAT(failure.what(), HasSubstr("damaged frame"));
  }
  EXPECT_EQ(rig.lines(), "lines: released");
}

TEST(Bridge, AHalfFrameLeftAloneIsDroppedAfterASecond) {
  TempDir dir;
  BridgeRig rig(dir);
  ASSERT_TRUE(rig.started());
  auto client = openBridge(rig.port());
  ASSERT_TRUE(client);
  std::uint8_t body[] = {BRIDGE_SEND, 1, 0x00, 0x68, 0x00, 0x00};
  std::vector<std::uint8_t> frame = bridge::encodeFrame(body);
  ASSERT_EQ(write(client->descriptor(), frame.data(), 4), 4);
  // The bridge answers by itself once the rest has not come for a second.
  std::vector<std::uint8_t> answer = readAnswer(client->descriptor(), monotonicSeconds() + 10);
  ASSERT_EQ(answer.size(), BRIDGE_ANSWER_BODY - 2u);
  EXPECT_EQ(answer[2], BRIDGE_BAD_FRAME);
  EXPECT_EQ(answer[4], BRIDGE_FRAME_STALLED);
  EXPECT_EQ(rig.lines(), "lines: released");
}

TEST(Bridge, AHostThatSendsPastTheWindowIsToldThatBytesWereLost) {
  // No device: the first send waits on the lines while the frames behind
  // it fill the ring, and the bridge must drop what does not fit, say so,
  // and keep what it holds whole.
  TempDir dir;
  BridgeRig rig(dir);
  ASSERT_TRUE(rig.started());
  auto client = openBridge(rig.port());
  ASSERT_TRUE(client);
  std::uint8_t timeouts[] = {BRIDGE_TIMEOUTS, 1, 44, 1, 0, 0, 44, 1, 0, 0};  // 300 ms each
  std::vector<std::uint8_t> frames = bridge::encodeFrame(timeouts);
  std::vector<std::uint8_t> data(BRIDGE_MOST_DATA, 0x5A);
  for (std::uint8_t seq = 2; frames.size() < 2 * client->hello().bufferSize; ++seq) {
    std::vector<std::uint8_t> body = {BRIDGE_SEND, seq};
    body.insert(body.end(), data.begin(), data.end());
    std::vector<std::uint8_t> frame = bridge::encodeFrame(body);
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(write(client->descriptor(), frames.data(), frames.size()),
            static_cast<ssize_t>(frames.size()));
  std::vector<int> statuses;
  double deadline = monotonicSeconds() + 10;
  for (std::vector<std::uint8_t> answer; statuses.size() < 4;) {
    answer = readAnswer(client->descriptor(), deadline);
    if (answer.empty()) break;
    statuses.push_back(answer[2]);
  }
  // The time-outs set, the first send timed out, then the loss; what came
  // whole before it is refused without a line driven.
  EXPECT_THAT(statuses,
              testing::ElementsAre(BRIDGE_DONE, BRIDGE_TIMED_OUT, BRIDGE_OVERRUN, BRIDGE_REFUSED));
  EXPECT_EQ(rig.lines(), "lines: released");
}

// A host that sends to a device that never acknowledges, its ending
// signals armed as a sender's are.
pid_t startStuckHost(const std::string& port, double timeoutSeconds) {
  pid_t child = fork();
  if (child == 0) {
    bridge::OpenFailure failure;
    auto client = bridge::Client::open(port, failure);
    if (!client) _exit(1);
    client->setTimeouts(timeoutSeconds, timeoutSeconds);
    client->stopOnSignals();
    try {
      client->send(std::vector<std::uint8_t>(1024, 0xFF));
      client->drain();
    } catch (...) {
    }
    _exit(0);
  }
  return child;
}

// Waits, at most boundSeconds, until the bridge's drive on the wire is
// released.
bool awaitRelease(wire::Wire& link, double boundSeconds = 30) {
  double deadline = monotonicSeconds() + boundSeconds;
  while (latestDrive(link) != wire::kReleased)
    if (monotonicSeconds() > deadline) return false;
  return true;
}

// The host is stuck on a device that never acknowledges (the test's end
// of the wire, which answers nothing): the bridge holds the first bit's
// line until its time-out, unless the host's end releases it first.
struct StuckHost {
  int signal;
  double bridgeTimeout;
  double releasedWithin;
};

TEST(Bridge, AHostThatEndsMidTransferLeavesTheLinesReleasedAndTheNextStartsClean) {
  // An ending signal stops the bridge at once through the host's handler;
  // a host killed outright leaves that to the bridge's own time-out.
  const StuckHost cases[] = {{SIGTERM, 30, 5}, {SIGKILL, 1, 10}};
  for (const StuckHost& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    TempDir dir;
    std::string error;
    auto device = wire::Wire::create(dir.path("wire"), error);
    ASSERT_TRUE(device) << error;
    BridgeRig rig(dir);
    ASSERT_TRUE(rig.started());
    std::string asFound = makeUsersTerminal(rig.port());
    pid_t host = startStuckHost(rig.port(), c.bridgeTimeout);
    ASSERT_TRUE(awaitPull(*device));
    double stopped = monotonicSeconds();
    kill(host, c.signal);
    int status = 0;
    waitpid(host, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal);
    EXPECT_TRUE(awaitRelease(*device));
    EXPECT_LT(monotonicSeconds() - stopped, c.releasedWithin);
    // The handler puts the port's settings back; nothing can on SIGKILL.
    if (c.signal != SIGKILL) {
      EXPECT_EQ(terminalSettings(rig.port()), asFound);
    }
    // The frames queued behind the one that failed are refused, not sent.
    auto next = openBridge(rig.port());
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->release());
    EXPECT_EQ(latestDrive(*device), wire::kReleased);
    EXPECT_EQ(rig.lines(), "lines: released");
  }
}

// Whether the process reads as stopped (by SIGSTOP), waiting for it at most
// boundSeconds.
bool awaitStopped(pid_t pid, double boundSeconds = 10) {
  double deadline = monotonicSeconds() + boundSeconds;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::size_t end = text.rfind(')');
    if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T') return true;
  } while (monotonicSeconds() < deadline);
  return false;
}

// The test's end of the wire as a device that plays each step by hand.
// Every wait is bounded: false when it runs out.
class HandDevice {
 public:
  explicit HandDevice(wire::Wire& link) : link_(link) {}

  template <typename Done>
  bool awaitBridge(Done done) {
    double deadline = monotonicSeconds() + 5;
    while (!done(link_.peer()))
      if (monotonicSeconds() > deadline) return false;
    return true;
  }
  bool awaitReleased() {
    return awaitBridge([](std::uint8_t drive) { return drive == wire::kReleased; });
  }

  // Takes a byte from the bridge; its last acknowledgment is released with
  // `beforeRelease` and `afterRelease` run around it.
  template <typename Before, typename After>
  bool receiveByte(std::uint8_t& byte, Before beforeRelease, After afterRelease) {
    byte = 0;
    for (int bit = 0; bit < 8; ++bit) {
      std::uint8_t drive = wire::kReleased;
      if (!awaitBridge([&](std::uint8_t value) { return (drive = value) != wire::kReleased; }))
        return false;
      bool one = lines::pullsOneBitLine(drive) && !lines::pullsZeroBitLine(drive);
      if (one) byte |= static_cast<std::uint8_t>(1 << bit);
      link_.drive(one ? lines::kPullZeroBitLine : lines::kPullOneBitLine);
      if (!awaitReleased()) return false;
      bool last = bit == 7;
      if (last && !beforeRelease()) return false;
      link_.drive(wire::kReleased);
      if (last) afterRelease();
    }
    return true;
  }

  // Sends a byte to the bridge; its first bit is on the lines already when
  // `firstDriven`.
  bool sendByte(std::uint8_t byte, bool firstDriven) {
    for (int bit = 0; bit < 8; ++bit) {
      bool one = ((byte >> bit) & 1) != 0;
      if (bit > 0 || !firstDriven) link_.drive(firstBitDrive(one));
      bool acknowledged = awaitBridge([one](std::uint8_t drive) {
        return one ? lines::pullsZeroBitLine(drive) : lines::pullsOneBitLine(drive);
      });
      if (!acknowledged) return false;
      link_.drive(wire::kReleased);
      if (!awaitReleased()) return false;
    }
    return true;
  }

  static std::uint8_t firstBitDrive(bool one) {
    return one ? lines::kPullOneBitLine : lines::kPullZeroBitLine;
  }
  void drive(std::uint8_t value) { link_.drive(value); }

 private:
  wire::Wire& link_;
};

// A packet's last bit and the reply's first on the same line: the device's
// release of its acknowledgment between them is all the bridge has to see.
struct SameLineTurn {
  std::uint8_t sent;   // its last bit's acknowledgment is on the line...
  std::uint8_t reply;  // ...that the reply's first bit pulls
};

// The harness is stopped, as a loaded system leaves a process without a
// processor, while the device releases its last acknowledgment and begins
// its reply: the harness then finds both on the wire at once.  The device
// held the release for all that time, so the bridge must see it and take
// the reply, instead of waiting on the device while it waits on the bridge.
TEST(Bridge, ADeviceDriveMadeWhileTheHarnessStoodStillIsSeen) {
  const SameLineTurn cases[] = {{0x80, 0x56}, {0x01, 0xA9}};
  TempDir dir;
  std::string error;
  auto link = wire::Wire::create(dir.path("wire"), error);
  ASSERT_TRUE(link) << error;
  BridgeRig rig(dir);
  ASSERT_TRUE(rig.started());
  auto client = openBridge(rig.port());
  ASSERT_TRUE(client);
  client->setTimeouts(2, 2);
  pid_t harness = rig.harness().pid();
  // A few rounds each: the firmware reads its pins only every few
  // instructions, and could catch a release shown for one by luck.
  constexpr int kRounds = 3;
  bool deviceDone = false;
  std::thread device([&] {
    HandDevice hand(*link);
    for (const SameLineTurn& turn : cases) {
      for (int round = 0; round < kRounds; ++round) {
        std::uint8_t byte = 0;
        bool firstReplyBit = (turn.reply & 1) != 0;
        auto stop = [&] {
          kill(harness, SIGSTOP);
          return awaitStopped(harness);
        };
        auto beginReplyAndGoOn = [&] {
          hand.drive(HandDevice::firstBitDrive(firstReplyBit));
          kill(harness, SIGCONT);
        };
        if (!hand.receiveByte(byte, stop, beginReplyAndGoOn) || byte != turn.sent ||
            !hand.sendByte(turn.reply, true)) {
          kill(harness, SIGCONT);
          return;
        }
      }
    }
    deviceDone = true;
  });
  try {
    for (const SameLineTurn& turn : cases) {
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("sent " + std::to_string(turn.sent) + ", round " + std::to_string(round));
        client->send(std::vector<std::uint8_t>{turn.sent});
        std::vector<std::uint8_t> reply(1);
        client->receive(reply);
        EXPECT_EQ(reply[0], turn.reply);
      }
    }
  } catch (const bridge::Failure& failure) {
    ADD_FAILURE() << failure.what();
  }
  device.join();
  EXPECT_TRUE(deviceDone) << "the device's side of the handshake did not complete";
  EXPECT_TRUE(client->release());
  EXPECT_EQ(rig.lines(), "lines: released");
}

TEST(Bridge, ABoardThatResetsOnOpenAnswersAfterItsReset) {
  TempDir dir;
  BridgeRig rig(dir, {"--reset-on-open"});
  ASSERT_TRUE(rig.started());
  rig.startDevice({"--timeout", "2"});
  auto client = openBridge(rig.port());
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->hello().atReset);
  client->send(kReadyCheck);
  std::vector<std::uint8_t> reply(4);
  client->receive(reply);
  EXPECT_EQ(reply[1], 0x56);
  EXPECT_TRUE(client->release());
  EXPECT_EQ(rig.lines(), "lines: released");
}

TEST(Bridge, SilenceWhereTheFirmwareShouldBeSaysToFlashIt) {
  BareTerminal terminal;
  std::string port = terminal.port();
  std::string asFound = makeUsersTerminal(port);
  bridge::OpenFailure failure;
  double start = monotonicSeconds();
  auto client = bridge::Client::open(port, failure, 0.5);
  EXPECT_FALSE(client);
  EXPECT_LT(monotonicSeconds() - start, 5);
  EXPECT_EQ(terminalSettings(port), asFound) << "a user's terminal is left as it was found";
  EXPECT_EQ(failure.finding, "no bridge answers on " + port);
  EXPECT_THAT(failure.remedy, HasSubstr("is its firmware flashed?"));
  EXPECT_THAT(failure.remedy, HasSubstr("orvobridge.hex"));
}

// A board pulled out while the host waits for its hello, or after it: the
// terminal goes once the version request, or the clear after the hello,
// is on it.  Said once, finding and remedy apart, as orvoprobe shows them
// on rows of their own.
TEST(Bridge, ABoardUnpluggedBeforeOrAfterItsHelloSaysItWentAway) {
  for (bool helloFirst : {false, true}) {
    SCOPED_TRACE(helloFirst ? "after its hello" : "before its hello");
    BareTerminal terminal;
    std::string port = terminal.port();
    bridge::OpenFailure failure;
    std::unique_ptr<bridge::Client> client;
    std::thread opener([&] { client = bridge::Client::open(port, failure, 30); });
    // The 0 and the version request, 7 bytes.
    EXPECT_EQ(terminal.readFromHost(7), 7u);
    if (helloFirst) {
      std::vector<std::uint8_t> hello = {
          BRIDGE_HELLO,     0, 'O', 'R', 'V', 'B', BRIDGE_PROTOCOL_VERSION, 1, 0, 0, 4,
          BRIDGE_MOST_DATA, 0};
      std::vector<std::uint8_t> frame = bridge::encodeFrame(hello);
      EXPECT_EQ(write(terminal.master(), frame.data(), frame.size()),
                static_cast<ssize_t>(frame.size()));
      // The clear: kind, sequence, check, encoded and ended.
      EXPECT_EQ(terminal.readFromHost(6), 6u);
    }
    terminal.close();
    opener.join();
    EXPECT_FALSE(client);
    EXPECT_EQ(failure.finding, "the bridge on " + port + " went away (Input/output error)");
    EXPECT_EQ(failure.remedy, "is it still plugged in?");
    EXPECT_EQ(failure.error, EIO);
  }
}

TEST(Bridge, AFirmwareOfAnotherVersionIsRefusedWithWhatToFlash) {
  TempDir dir;
  BridgeRig rig(dir, {}, ORVO_BRIDGE_FUTURE_FIRMWARE);
  ASSERT_TRUE(rig.started());
  bridge::OpenFailure failure;
  auto client = bridge::Client::open(rig.port(), failure);
  EXPECT_FALSE(client);
  EXPECT_THAT(failure.finding, HasSubstr("speaks version 99 of the bridge's protocol"));
  EXPECT_THAT(failure.remedy, HasSubstr("share/orvolink/bridge/orvobridge.hex"));
  EXPECT_EQ(rig.lines(), "lines: released");
}

TEST(Bridge, APortThatAnotherProgramHoldsIsRefused) {
  TempDir dir;
  BridgeRig rig(dir);
  ASSERT_TRUE(rig.started());
  auto first = openBridge(rig.port());
  ASSERT_TRUE(first);
  bridge::OpenFailure failure;
  auto second = bridge::Client::open(rig.port(), failure);
  EXPECT_FALSE(second);
  EXPECT_EQ(failure.finding, rig.port() + " is in use by another program");
  EXPECT_EQ(failure.error, EBUSY);
}

TEST(Bridge, APortThatASerialProgramLockedIsRefusedNamingIt) {
  // The lock file minicom and its kind leave, named after the port.
  std::string name = "ttyBRIDGE" + std::to_string(getpid());
  std::string lock = "/run/lock/LCK.." + name;
  std::FILE* file = std::fopen(lock.c_str(), "w");
  if (file == nullptr) GTEST_SKIP() << "cannot write " << lock;
  std::fprintf(file, "%10d\n", static_cast<int>(getppid()));
  std::fclose(file);
  TempDir dir;
  BridgeRig rig(dir, {}, ORVO_BRIDGE_FIRMWARE, name);
  ASSERT_TRUE(rig.started());
  bridge::OpenFailure failure;
  auto client = bridge::Client::open(rig.port(), failure);
  unlink(lock.c_str());
  EXPECT_FALSE(client);
  EXPECT_EQ(failure.finding, rig.port() + " is in use by another program (process " +
                                 std::to_string(getppid()) + ")");
  EXPECT_EQ(rig.lines(), "lines: released");
}

TEST(Bridge, ABoardUnpluggedMidTransferEndsTheClient) {
  TempDir dir;
  auto rig = std::make_unique<BridgeRig>(dir);
  ASSERT_TRUE(rig->started());
  auto client = openBridge(rig->port());
  ASSERT_TRUE(client);
  client->setTimeouts(30, 30);
  rig->end();  // the terminal goes, as a board's does when unplugged
  try {
    std::vector<std::uint8_t> bytes(4096, 0x55);
    client->send(bytes);
    std::vector<std::uint8_t> reply(4);
    client->receive(reply);
    FAIL() << "no failure";
  } catch (const bridge::Failure& failure) {
    EXPECT_EQ(failure.kind(), bridge::Failure::Kind::Gone);
    EXPECT_THAT(failure.what(), HasSubstr("went away"));
  }
}

}  // namespace
