// The turn the PC holds after a reply, against a device whose every
// reaction the test sets: how long it takes, on a clock the device moves
// itself, and after how many of the PC's status reads it shows.  The PC's
// own measurements (Link::pace) and what the device saw of each turn must
// follow the reactions of that reply, and of no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "link/driver.h"
#include "tests/simulated_pc.h"
#include "tests/stepping_clock.h"
#include "wire/lines.h"

namespace {

// Time that passes a microsecond each time the link reads it, so that a
// hold ends after a known number of reads, and by as much as the device
// takes to react.
class DeviceTime : public Clock {
 public:
  static constexpr double kPerRead = 1e-6;
  double now() override { return seconds_ += kPerRead; }
  double seconds() const { return seconds_; }
  void pass(double seconds) { seconds_ += seconds; }

 private:
  double seconds_ = 0;
};

// One reaction of the device: the time it takes, and the status read of
// the PC, from the first after the change it answers (1), on which it shows.
struct Reaction {
  double seconds = 0;
  std::uint32_t reads = 1;
};

struct Reactions {
  // In a reply: releasing a bit once the PC has acknowledged it, and
  // starting the next once the PC has released its acknowledgment.
  Reaction releaseBit;
  Reaction startBit;
  // Only the bit of this number in the reply, from 0, reacts so; the
  // others at once.  -1: every bit.
  int onlyBit = -1;
  // While the PC sends: acknowledging each bit and releasing it.
  Reaction inPacket;
};

// What the device saw of a turn: from the PC's release that ended a reply
// to the PC's first pull after it.
struct Turn {
  double seconds;
  long reads;
};

// The handshake of simulated_pc::InstantDevice, with each change of the
// device's drive shown only as its reaction says.
class ReactingDevice : public PortBackend {
 public:
  explicit ReactingDevice(DeviceTime& time) : time_(time) {}
  Reactions reactions;
  simulated_pc::InstantDevice handshake;
  std::vector<Turn> turns;

  void writeData(std::uint8_t value) override {
    bool allReleased = pc_ == lines::kReleased && shown_ == lines::kReleased;
    if (value != lines::kReleased && allReleased && replied_)
      turns.push_back({time_.seconds() - releasedAt_, readsSinceRelease_});
    if (value == lines::kReleased && pc_ != lines::kReleased) {
      releasedAt_ = time_.seconds();
      readsSinceRelease_ = 0;
    }
    pc_ = value;
  }

  std::uint8_t readStatus() override {
    ++readsSinceRelease_;
    std::uint8_t wanted = handshake.drive(pc_);
    if (wanted != shown_ && wanted != pending_) startReaction(wanted);
    if (wanted != shown_ && --readsToShow_ == 0) {
      time_.pass(reaction_.seconds);
      shown_ = wanted;
      replied_ = inReply_;
    }
    return lines::pcStatus(0xC7, pc_, shown_);
  }

  std::string noAnswerHint() const override { return "the reacting device"; }
  std::string describe() const override { return "the reacting device"; }
  // A wait on this device passes no real time: its clock is the test's.
  PollPause& pause() override { return noPause_; }

 private:
  void startReaction(std::uint8_t wanted) {
    pending_ = wanted;
    bool pcReleased = pc_ == lines::kReleased;
    bool deviceReleased = shown_ == lines::kReleased;
    inReply_ = pcReleased == deviceReleased;
    if (!inReply_) {
      replyBit_ = -1;
      reaction_ = reactions.inPacket;
    } else {
      if (pcReleased) ++replyBit_;
      bool chosen = reactions.onlyBit < 0 || reactions.onlyBit == replyBit_;
      reaction_ = !chosen ? Reaction{} : pcReleased ? reactions.startBit : reactions.releaseBit;
    }
    readsToShow_ = std::max<std::uint32_t>(1, reaction_.reads);
  }

  DeviceTime& time_;
  NoPause noPause_;
  std::uint8_t pc_ = lines::kReleased;
  std::uint8_t shown_ = lines::kReleased;
  std::uint8_t pending_ = lines::kReleased;
  Reaction reaction_;
  std::uint32_t readsToShow_ = 0;
  bool inReply_ = false;
  bool replied_ = false;
  int replyBit_ = -1;
  double releasedAt_ = 0;
  long readsSinceRelease_ = 0;
};

Reactions releasing(Reaction reaction, int onlyBit = -1) {
  Reactions reactions;
  reactions.releaseBit = reaction;
  reactions.onlyBit = onlyBit;
  return reactions;
}

Reactions starting(Reaction reaction, int onlyBit = -1) {
  Reactions reactions;
  reactions.startBit = reaction;
  reactions.onlyBit = onlyBit;
  return reactions;
}

Reactions slowAtBothSteps(Reaction reaction) {
  Reactions reactions;
  reactions.releaseBit = reaction;
  reactions.startBit = reaction;
  return reactions;
}

Reactions acknowledging(Reaction reaction) {
  Reactions reactions;
  reactions.inPacket = reaction;
  return reactions;
}

// The bounds of a turn, and of the slowest reaction the PC measured in its
// reply (-1: not looked at).
struct Expected {
  double leastSeconds;
  double mostSeconds;
  long leastReads = 0;
  long mostReads = 1L << 30;
  double slowest = -1;
};

// A few clock reads past the hold, on either side of it.
constexpr double kSlack = 10e-6;
constexpr double kFloor = TurnHold{}.floorSeconds;
constexpr double kCeiling = TurnHold{}.ceilingSeconds;

Expected heldFor(double slowest) {
  double hold = std::min(kCeiling, std::max(kFloor, 2 * slowest));
  return {hold, hold + kSlack, 0, 1L << 30, slowest};
}

struct Case {
  const char* what;
  std::vector<Reactions> replies;  // one exchange each, in order
  std::vector<Expected> turns;     // the turn after each reply
};

// The PC sends a packet and reads its two-byte reply, once for each of
// the replies, then opens one more packet; returns what the device saw of
// each turn, after checking what the PC measured of it.
std::vector<Turn> exchanges(const Case& c) {
  DeviceTime time;
  ReactingDevice device(time);
  std::vector<DevicePace> paces;
  try {
    Link link(device, {1, 1}, {}, time);
    auto packet = [&](bool last) {
      sendOrvo(0x08);
      DevicePace atTurn = link.pace();
      if (device.turns.size() > paces.size()) paces.push_back(atTurn);
      if (last) return;
      for (std::uint8_t Octet : {0x68, 0x00, 0x00}) sendOrvo(Octet);
      // Only the turn is held: the bytes after it change nothing.
      EXPECT_EQ(link.pace().lastHoldSeconds, atTurn.lastHoldSeconds) << c.what;
    };
    for (const Reactions& reply : c.replies) {
      device.reactions = reply;
      packet(false);
      device.handshake.toSend = {0xA5, 0x5A};
      EXPECT_EQ(getOrvo(), 0xA5) << c.what;
      EXPECT_EQ(getOrvo(), 0x5A) << c.what;
    }
    device.reactions = {};
    packet(true);
  } catch (const LinkFailure& failure) {
    ADD_FAILURE() << c.what << ": " << failure.what();
  }
  EXPECT_EQ(device.turns.size(), c.turns.size()) << c.what;
  for (std::size_t k = 0; k < paces.size() && k < c.turns.size(); ++k) {
    const Expected& expected = c.turns[k];
    std::string turn = std::string(c.what) + ", turn " + std::to_string(k);
    EXPECT_GE(paces[k].lastHoldSeconds, expected.leastSeconds) << turn;
    EXPECT_LE(paces[k].lastHoldSeconds, expected.mostSeconds) << turn;
    if (expected.slowest >= 0) {
      EXPECT_GE(paces[k].slowestReactionSeconds, expected.slowest) << turn;
      EXPECT_LE(paces[k].slowestReactionSeconds, expected.slowest + kSlack) << turn;
    }
  }
  return device.turns;
}

void expectTurns(const Case& c) {
  std::vector<Turn> turns = exchanges(c);
  for (std::size_t k = 0; k < turns.size() && k < c.turns.size(); ++k) {
    const Expected& expected = c.turns[k];
    std::string turn = std::string(c.what) + ", turn " + std::to_string(k);
    EXPECT_GE(turns[k].seconds, expected.leastSeconds) << turn;
    EXPECT_LE(turns[k].seconds, expected.mostSeconds) << turn;
    EXPECT_GE(turns[k].reads, expected.leastReads) << turn;
    EXPECT_LE(turns[k].reads, expected.mostReads) << turn;
  }
}

constexpr double kMillisecond = 1e-3;

TEST(HeldTurn, LastsTwiceTheSlowestReactionOfItsReply) {
  const Reaction slow{kMillisecond};
  const Case cases[] = {
      {"a device that answers at once: the floor", {{}}, {heldFor(0)}},
      {"slow to release each bit", {releasing(slow)}, {heldFor(kMillisecond)}},
      {"slow to start each bit", {starting(slow)}, {heldFor(kMillisecond)}},
      {"slow at both steps, each measured from the step it answers",
       {slowAtBothSteps(slow)},
       {heldFor(kMillisecond)}},
      {"slow to release one bit amid quick ones", {releasing(slow, 5)}, {heldFor(kMillisecond)}},
      {"slow to start one bit amid quick ones", {starting(slow, 9)}, {heldFor(kMillisecond)}},
      {"0.3 s to release a bit: the ceiling", {releasing({0.3}, 3)}, {heldFor(0.3)}},
  };
  for (const Case& c : cases) expectTurns(c);
}

// A device that notices a change only after some status reads of the PC
// gets twice as many reads in the hold, however little time they take.
TEST(HeldTurn, ReadsTwiceAsOftenAsTheDeviceNeededToNotice) {
  constexpr std::uint32_t kReads = 200;
  // Less the read of the pause after each bit, which counts for no reaction.
  const Expected enoughReads{kFloor, kCeiling, 2 * (kReads - 1)};
  const Case cases[] = {
      {"many reads to release each bit", {releasing({0, kReads})}, {enoughReads}},
      {"many reads to start each bit", {starting({0, kReads})}, {enoughReads}},
      {"many reads to release one bit", {releasing({0, kReads}, 12)}, {enoughReads}},
  };
  for (const Case& c : cases) expectTurns(c);
}

// Each reply's hold is its own: nothing of an earlier reply, nor of the
// packet between, counts in the next.
TEST(HeldTurn, EachReplyHoldsForItselfAlone) {
  const Expected quick = heldFor(0);
  constexpr std::uint32_t kManyReads = 300;
  // Fewer reads than the earlier reply called for.
  Expected fewReads = quick;
  fewReads.mostReads = 2 * kManyReads - 1;
  const Case cases[] = {
      {"a slow reply, then a quick one",
       {releasing({5 * kMillisecond}), {}},
       {heldFor(5 * kMillisecond), quick}},
      {"a reply that took many reads, then one that took one each",
       {releasing({0, kManyReads}), {}},
       {{kFloor, kCeiling, 2 * kManyReads}, fewReads}},
      {"a slow packet between two quick replies",
       {{}, acknowledging({0.5 * kMillisecond})},
       {quick, quick}},
      {"three replies, slow, quick, slow",
       {starting({2 * kMillisecond}), {}, releasing({kMillisecond})},
       {heldFor(2 * kMillisecond), quick, heldFor(kMillisecond)}},
  };
  for (const Case& c : cases) expectTurns(c);
}

}  // namespace
