// orvosim's device: plays the device's side of every bit and packet on a
// wire, checks what the sender says and keeps the object it sends.  It can
// also misbehave on purpose, at a chosen point of the transfer, the way a
// real device or cable fails.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/poll.h"
#include "wire/lines.h"
#include "wire/wire.h"

// Polls the PC's drive until it is as awaited, and keeps the last drive
// read in `drive`; false once `seconds` have passed on the clock (0 waits
// for ever).  At most mostTightPolls of the pause's tight polls come first.
// Lines is the lines' own class: where it is final, their reads and their
// pause are called directly.
template <typename Lines>
bool awaitPcOf(Lines& end, lines::Awaited awaited, double seconds, std::uint32_t mostTightPolls,
               Clock& clock, std::uint8_t& drive) {
  auto& pause = end.pause();
  std::uint32_t tightPolls = std::min(pause.tightPolls(), mostTightPolls);
  return pollUntil([&] { return awaited.met(drive = end.pcDrive()); }, seconds, pause, tightPolls,
                   clock);
}

// The device's end of the two lines.
class DeviceLines {
 public:
  virtual ~DeviceLines() = default;
  // Publishes the device's drive, in the data register's encoding.
  virtual void drive(std::uint8_t value) = 0;
  // The PC's drive, read losslessly: the next value it published that the
  // device has not read yet, else its latest.
  virtual std::uint8_t pcDrive() = 0;
  // Sets the PC's status bits that are not the link's (bits 0-3, 6 and 7);
  // lines that have no such bits ignore it.
  virtual void setOtherStatusBits(std::uint8_t) {}
  // How a wait on the PC passes the time between its polls.
  virtual PollPause& pause() { return blindPause(); }
  // A wait on the PC (awaitPcOf): one call, in which lines of their own
  // class read and pause without more.
  virtual bool awaitPc(lines::Awaited awaited, double seconds, std::uint32_t mostTightPolls,
                       Clock& clock, std::uint8_t& drive) {
    return awaitPcOf(*this, awaited, seconds, mostTightPolls, clock, drive);
  }
  // Whether the lines can no longer reach a sender (a wire file removed);
  // asked only once a wait has lasted long, never while the sender answers.
  virtual bool gone() { return false; }
};

// Lines that can also tell the level of the PC's drive now, what a device
// on a real cable sees, rather than the next value the PC published.
class LevelLines : public DeviceLines {
 public:
  virtual std::uint8_t pcLevel() = 0;
  // Sleeps until the PC publishes a drive that the device has not read yet,
  // for at most `most` seconds, and returns true; lines that cannot tell
  // when the PC drives return false at once.
  virtual bool awaitPcDrive(double /*most*/) { return false; }
};

// The device's end of a wire.
class WireLines final : public LevelLines {
 public:
  explicit WireLines(wire::Wire& wire) : wire_(wire) {}
  [[gnu::hot]] void drive(std::uint8_t value) override { wire_.drive(value); }
  std::uint8_t pcDrive() override { return wire_.peer(); }
  std::uint8_t pcLevel() override { return wire_.peerNow(); }
  bool awaitPcDrive(double most) override {
    wire_.sleepOnPeer(most);
    return true;
  }
  void setOtherStatusBits(std::uint8_t bits) override { wire_.setRest(bits); }
  wire::Wire& pause() override { return wire_; }
  [[gnu::hot]] bool awaitPc(lines::Awaited awaited, double seconds, std::uint32_t mostTightPolls,
                            Clock& clock, std::uint8_t& drive) override {
    return awaitPcOf(*this, awaited, seconds, mostTightPolls, clock, drive);
  }
  bool gone() override { return wire_.removed(); }

 private:
  wire::Wire& wire_;
};

// Time as the device sees it.  orvosim uses the real clock; a test or a
// fuzz run gives one it moves itself, so that it never waits on real time.
class DeviceClock : public Clock {
 public:
  virtual void sleep(double seconds) = 0;
  // Sleeps until now() reads `when` or later.
  virtual void sleepUntil(double when) {
    double left = when - now();
    if (left > 0) sleep(left);
  }
  // A wait makes at most this many polls of the lines before it first
  // reads the clock, and reads it at every poll after them.
  virtual std::uint32_t pollsPerRead() const;
  // A paced device sleeps until its next look only when the look is more
  // than this far off, and spins to a nearer one: a sleep ends late by the
  // time the system takes to wake the device (tens of microseconds, with
  // the timer slack cut), which would make every look of a short pace late.
  virtual double shortestSleep() const { return 50e-6; }
};

DeviceClock& realClock();

// A point of the transfer, counted in what has come from the sender: once
// `count` bytes of it (every byte of every packet), or once packet `count`
// (from 1) has come in full, before it is answered.  Count 0 is the start.
struct FaultPoint {
  enum class Unit { Byte, Packet };
  Unit unit = Unit::Byte;
  std::uint64_t count = 0;
};

// A way to misbehave, from its point on.
struct Fault {
  enum class Kind {
    Stall,        // answers nothing for `seconds`, or for good when 0
    SlowBits,     // every bit from here on waits `seconds` first
    Vanish,       // releases the lines and is gone, as if unplugged
    StuckLine,    // holds the lines that `stuckDrive` pulls asserted for good
    ReplyLength,  // the next reply has `replyLength` bytes
    Noise,        // random values in the status bits that are not the link's
    Count,        // no fault: how many kinds there are
  };
  Kind kind = Kind::Stall;
  FaultPoint at;
  double seconds = 0;
  std::uint8_t stuckDrive = 0;  // a drive value: its clear bits are the stuck lines
  int replyLength = 0;
  std::uint32_t seed = 1;
};

struct DeviceOptions {
  std::array<std::uint8_t, 4> reply4{0x00, 0x56, 0x00, 0x00};
  std::array<std::uint8_t, 8> reply8{0x00, 0x56, 0x00, 0x00, 0x00, 0x56, 0x00, 0x00};
  // How long any wait on the sender may last once its first bit has come;
  // 0 waits for ever.
  double timeoutSeconds = 60;
  // How long the wait for the sender's first bit may last; 0 waits for ever.
  double firstWaitSeconds = 60;
  // How long the sender may pause after a data packet whose length field and
  // first two bytes are all 0 before it counts as an empty packet rather than
  // a full one of 65536 bytes.  0 takes such a packet as empty at once.
  double graceSeconds = 0.2;
  std::vector<Fault> faults;
};

struct TransferReport {
  bool ended = false;      // the end-of-transmission packet was answered
  bool linesGone = false;  // the lines could no longer reach a sender
  bool requested = false;  // a send request arrived
  std::uint8_t type = 0;
  std::uint8_t requestId = 0;
  std::uint32_t announcedSize = 0;
  std::string name;
  std::uint32_t blocks = 0;
  std::uint64_t bytes = 0;
  bool saveFailed = false;  // a write of the received bytes failed
  int saveErrno = 0;        // and why
  std::vector<std::string> violations;
  std::vector<std::string> notes;
  std::vector<std::string> faults;  // what the device did wrong on purpose

  bool valid() const { return ended && violations.empty(); }
};

// What has arrived so far, kept as it arrives for the handler of an ending
// signal, which may read only such plain values: whether a sender came,
// the object its send request announced, and the object's bytes received,
// those of the block still arriving included.
struct ArrivalTally {
  std::atomic<bool> senderCame{false};
  // Set last, once the fields of the request below are in place.
  std::atomic<bool> requested{false};
  std::uint8_t type = 0;
  std::uint32_t announcedSize = 0;
  char name[256] = {};
  std::atomic<std::uint64_t> bytes{0};
};

// Says what a fault did, as it happens.
using FaultNotice = void (*)(const std::string& what);

// Runs one transfer on the lines, from the first ready check to the answer to
// the end-of-transmission packet, writing the object's bytes to save when it
// is not null.  Never trusts what arrives: every departure from the protocol
// is reported in the result.  The lines are left released.
// When tally is not null, what arrives is kept there too as it arrives.
TransferReport runDevice(DeviceLines& lines, const DeviceOptions& options, std::FILE* save,
                         DeviceClock& clock = realClock(), FaultNotice notice = nullptr,
                         ArrivalTally* tally = nullptr);

// What the type of a send request names, for a person: "system image",
// "application"; null for a type the device does not know.
const char* objectNamed(std::uint8_t type);

// savedTo is empty when nothing was saved.
void printReport(const TransferReport& report, const std::string& savedTo, std::FILE* out);

// The text of a fault point, as orvosim's options write it: "byte:N" or
// "packet:N".
std::string describePoint(const FaultPoint& at);
