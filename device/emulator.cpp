/*
 * Emulates the receiving device of a two-line bit handshake: it takes a sender's packets, checks
 * each against the stage of the transfer, answers it and misbehaves where the options ask for a
 * fault. runDevice builds a Device, whose run loop reads a packet, checks it, strikes due faults
 * and replies. DeviceSide moves the bits beneath it, with waitPc behind its waits on the sender.
 * Exceptions end a transfer early: waitPc throws for a silent sender or lost lines, some faults
 * throw DeviceGone, and run turns the outcome into the report that printReport prints.
 */
#include "device/emulator.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/clock.h"
#include "common/poll.h"
#include "link/protocol.h"
#include "wire/lines.h"

namespace {

using lines::kPullOneBitLine;
using lines::kPullZeroBitLine;
using lines::kReleased;
using lines::pullsOneBitLine;
using lines::pullsZeroBitLine;

// A wait on the sender that has lasted this long may look whether the lines
// still reach one: a system call, which a prompt sender never waits for.
constexpr double kLongWaitSeconds = 1;

// Thrown by waitPc when its limit runs out. senderGoesOnWithin takes it as a plain no; elsewhere
// it ends the transfer, and run words the violation by what was being waited for.
class SenderSilent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lines can reach no sender any more: the transfer ends here.
class LinesGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The device is gone on purpose (a fault): the transfer ends here.
class DeviceGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RealClock : public DeviceClock {
 public:
  double now() override { return monotonicSeconds(); }
  void sleep(double seconds) override {
    // Rounds to the nearest millisecond: 0.0126 s becomes 13, and less than half a millisecond
    // becomes 0.
    sleepMilliseconds(static_cast<unsigned>(seconds * 1000 + 0.5));
  }
};

// The device's end of the bit handshake, with the faults that act on every
// bit.
class DeviceSide {
 public:
  DeviceSide(DeviceLines& lines, DeviceClock& clock, double timeoutSeconds,
             double firstWaitSeconds)
      : lines_(lines), clock_(clock), timeout_(timeoutSeconds), firstWait_(firstWaitSeconds) {}

  // Bits come lowest first, so 0x05 arrives as 1, 0, 1 and five zeros. For each bit the sender
  // pulls a line, the device answers by pulling the other, the sender releases its line and then
  // the device does. The very first bit is awaited for firstWait_, later ones for timeout_.
  std::uint8_t receiveByte() {
    std::uint8_t byte = 0;
    for (int i = 0; i < 8; ++i) {
      beforeBit();
      std::uint8_t pc = waitPc([](std::uint8_t v) { return v != kReleased; },
                               senderCame ? timeout_ : firstWait_);
      senderCame = true;
      // Both lines pulled at once read as a zero bit and are answered as one; the flag keeps the
      // event for the report.
      bool one = pullsOneBitLine(pc) && !pullsZeroBitLine(pc);
      if (pullsOneBitLine(pc) && pullsZeroBitLine(pc)) bothLinesPulled = true;
      if (one) byte |= static_cast<std::uint8_t>(1u << i);
      drive(one ? kPullZeroBitLine : kPullOneBitLine);
      waitPc([](std::uint8_t v) { return v == kReleased; }, timeout_);
      drive(kReleased);
    }
    return byte;
  }

  // The mirror of receiveByte: the device pulls the line of the bit's value and waits for the
  // sender to pull the other. The closing wait for released lines keeps the answer to this bit
  // from being taken for the answer to the next.
  void sendByte(std::uint8_t byte) {
    for (int i = 0; i < 8; ++i) {
      beforeBit();
      bool one = (byte >> i) & 1;
      drive(one ? kPullOneBitLine : kPullZeroBitLine);
      if (one)
        waitPc([](std::uint8_t v) { return pullsZeroBitLine(v); }, timeout_);
      else
        waitPc([](std::uint8_t v) { return pullsOneBitLine(v); }, timeout_);
      drive(kReleased);
      waitPc([](std::uint8_t v) { return v == kReleased; }, timeout_);
    }
  }

  // Whether the sender starts another bit within this many seconds; never
  // longer than any other wait on it.
  bool senderGoesOnWithin(double seconds) {
    // With no grace time the answer is no without a look at the lines. The wait takes no bit: a
    // line the sender has pulled is left unanswered for the next receiveByte. LinesGone is not
    // caught here and ends the transfer.
    if (seconds <= 0) return false;
    if (timeout_ > 0 && seconds > timeout_) seconds = timeout_;
    try {
      waitPc([](std::uint8_t v) { return v != kReleased; }, seconds);
      return true;
    } catch (const SenderSilent&) {
      return false;
    }
  }

  // Stops for the seconds given, or for good (as long as a wait on the
  // sender may last) when 0.
  void stall(double seconds) {
    if (seconds > 0) {
      clock_.sleep(seconds);
      return;
    }
    // With a timeout the device sleeps it out once and then throws. Without one the loop sleeps
    // hour after hour and the throw is not reached.
    do clock_.sleep(timeout_ > 0 ? timeout_ : 3600);
    while (timeout_ <= 0);
    throw DeviceGone("stalled for good");
  }

  void stick(std::uint8_t stuckDrive) {
    // The bits outside kReleased are or-ed in so that they stay set in the mask. Since the mask is
    // and-ed, a second stuck line adds to the first instead of replacing it.
    stuck_ &= static_cast<std::uint8_t>(stuckDrive | ~kReleased);
    // Repeats the present drive through the new mask, so that the line sticks now and not only at
    // the next bit.
    drive(own_);
  }
  void slowBits(double seconds) { bitDelay_ = seconds; }
  void noise(std::uint32_t seed) {
    // The shifts and exclusive-ors in beforeBit turn 0 into 0 again, so a seed of 0 would give no
    // noise. An equal seed gives the same sequence of values.
    noiseState_ = seed != 0 ? seed : 1;
    noisy_ = true;
  }
  // The device's last drive: the lines released whatever held them.
  void release() { lines_.drive(kReleased); }

  bool bothLinesPulled = false;
  bool senderCame = false;  // its first bit has come
  double firstWait() const { return firstWait_; }

 private:
  void drive(std::uint8_t value) {
    // Kept without the stuck lines, so that stick can apply a changed mask to what the device
    // meant to drive.
    own_ = value;
    lines_.drive(static_cast<std::uint8_t>(value & stuck_));
  }

  // Called once for each bit in both directions. The delay comes before the device looks at or
  // drives a line, so it makes the answer late without changing the order of the handshake.
  void beforeBit() {
    if (bitDelay_ > 0) clock_.sleep(bitDelay_);
    if (noisy_) {
      noiseState_ ^= noiseState_ << 13;
      noiseState_ ^= noiseState_ >> 17;
      noiseState_ ^= noiseState_ << 5;
      lines_.setOtherStatusBits(static_cast<std::uint8_t>(noiseState_ >> 24));
    }
  }

  // Waits until done(the sender's drive), and returns that drive.  The
  // first polls do not read the clock, so that a prompt sender costs
  // nothing but the polls.
  template <typename Done>
  std::uint8_t waitPc(Done done, double limit) {
    std::uint8_t pc = kReleased;
    PollPause& pause = lines_.pause();
    // The smaller of the two allowances, so that neither the pause nor the clock is given more
    // unclocked polls than it permits.
    std::uint32_t tightPolls = std::min(pause.tightPolls(), clock_.pollsPerRead());
    // Stores the sample it tests, so that the caller gets the very drive that ended the wait; a
    // second read could already differ.
    auto poll = [&] { return done(pc = lines_.pcDrive()); };
    // The wait goes in spans of kLongWaitSeconds, so that lines that are
    // gone are noticed between two, never while the sender answers.
    for (double waited = 0;; waited += kLongWaitSeconds) {
      double span = kLongWaitSeconds;
      // A limit of 2.5 s gives spans of 1, 1 and 0.5 s; after the third, 2 + 0.5 reaches the limit
      // and SenderSilent is thrown. With a limit of 0 the spans go on until the sender answers or
      // the lines are gone.
      if (limit > 0) span = std::min(span, limit - waited);
      if (pollUntil(poll, span, pause, tightPolls, clock_)) break;
      if (limit > 0 && waited + span >= limit) throw SenderSilent("no bit from the sender");
      if (lines_.gone()) throw LinesGone("the lines are gone");
      // The polls without a clock are for a prompt sender; one that has let a whole span pass gets
      // no more of them.
      tightPolls = 0;
    }
    return pc;
  }

  DeviceLines& lines_;
  DeviceClock& clock_;
  // In this and in firstWait_, 0 means a wait without limit.
  double timeout_;
  double firstWait_;
  std::uint8_t own_ = kReleased;
  std::uint8_t stuck_ = 0xFF;  // and-ed into every drive: clear bits are stuck lines
  double bitDelay_ = 0;
  bool noisy_ = false;
  std::uint32_t noiseState_ = 1;
};

// A packet taken off the lines. For a data packet lengthField 0 is ambiguous and receivePacket
// settles it, so data.size() is the size to trust.
struct Packet {
  std::uint8_t machineId = 0;
  std::uint8_t commandId = 0;
  std::uint16_t lengthField = 0;
  std::vector<std::uint8_t> data;
  bool checkSumOk = true;
};

// The rules that change with the type of object: how many ready checks precede the request, how
// large a full block is, and which of the two IDs goes with the acknowledge of the request and
// with the continue packet.
struct SenderProfile {
  std::uint8_t type;
  const char* what;
  const char* withArticle;
  int readyChecks;
  std::uint32_t fullBlock;
  bool requestAckUsesTransferId;
  bool continueUsesTransferId;
};

constexpr SenderProfile kProfiles[] = {
    {TYPE_SYSTEM_IMAGE, "system image", "a system image", SYSTEM_IMAGE_READY_CHECKS,
     SYSTEM_IMAGE_FULL_BLOCK, true, true},
    {TYPE_APPLICATION, "application", "an application", APPLICATION_READY_CHECKS,
     APPLICATION_FULL_BLOCK, false, false},
};

// A linear search of the table. Null means an unknown type, which checkRequest reports and the
// later checks must allow for.
const SenderProfile* profileFor(std::uint8_t type) {
  for (const auto& profile : kProfiles)
    if (profile.type == type) return &profile;
  return nullptr;
}

// %g drops trailing zeros: 2.5 stays 2.5, and 30.0 becomes 30.
std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
  return text;
}

// Returns string literals, so run can keep the pointer in replyingTo_ without owning anything.
const char* commandName(std::uint8_t commandId) {
  switch (commandId) {
    case CMD_READY: return "ready check";
    case CMD_REQUEST: return "send request";
    case CMD_ACK: return "acknowledge";
    case CMD_DATA: return "data packet";
    case CMD_CONTINUE: return "continue packet";
    case CMD_END: return "end-of-transmission packet";
    default: return "unknown packet";
  }
}

// Where the exchange stands, and so what the sender must say next.
enum class Stage { FirstReady, MoreReady, RequestAck, Data, Continue, ContinueAck, Ended };

// One transfer seen from the device: it holds the stage, the counts that faults are timed by, and
// the report. The checks record violations and carry on, so a faulty sender is followed as far as
// it goes. It keeps a reference to the options, which must outlive it.
class Device {
 public:
  Device(DeviceLines& lines, const DeviceOptions& options, std::FILE* save, DeviceClock& clock,
         FaultNotice notice)
      : side_(lines, clock, options.timeoutSeconds, options.firstWaitSeconds),
        options_(options),
        save_(save),
        notice_(notice),
        struck_(options.faults.size(), false) {}

  // Loops until finish sets the stage to Ended. Due faults strike between the check and the reply,
  // so the report already covers the packet when the device stalls or vanishes. replyingTo_ is
  // non-null just during reply, which lets the handler below name the side of the exchange that
  // stopped.
  TransferReport run() {
    try {
      while (stage_ != Stage::Ended) {
        Packet packet = receivePacket();
        // Counted before the faults are looked at, so that a fault at packet:1 acts on the reply
        // to the first packet.
        ++packetsIn_;
        check(packet);
        strikeDueFaults();
        replyingTo_ = commandName(packet.commandId);
        reply(packet.commandId);
        replyingTo_ = nullptr;
      }
      report_.ended = true;
    } catch (const SenderSilent&) {
      if (!side_.senderCame)
        violation("no sender came within " + seconds(side_.firstWait()) + " s");
      else if (replyingTo_ != nullptr)
        violation(std::string("the sender stopped taking the reply to the ") + replyingTo_);
      else
        violation(std::string("the sender stopped before the end of the transfer, waiting on ") +
                  waitingFor());
    } catch (const LinesGone&) {
      report_.linesGone = true;
    } catch (const DeviceGone&) {
      // What the device did is in the report's faults.
    }
    // Frees lines that a broken-off bit or a stuck-line fault still holds, since release goes past
    // the mask.
    side_.release();
    // A fault whose point was not reached gets a note, so that a test that ended too soon is not
    // taken for one that survived the fault.
    for (std::size_t k = 0; k < struck_.size(); ++k)
      if (!struck_[k])
        report_.notes.push_back("the fault at " + describePoint(options_.faults[k].at) +
                                " never struck: the transfer ended first");
    if (side_.bothLinesPulled) violation("the sender pulled both lines at once");
    return report_;
  }

 private:
  // Violations beyond the twentieth are dropped, which bounds the report however long the sender
  // goes on wrongly.
  void violation(std::string text) {
    if (report_.violations.size() < 20) report_.violations.push_back(std::move(text));
  }

  const char* waitingFor() const {
    switch (stage_) {
      case Stage::FirstReady: return "the first ready check";
      case Stage::MoreReady: return "a ready check or the send request";
      case Stage::RequestAck: return "the acknowledge of the send request";
      case Stage::Data: return "a data packet";
      case Stage::Continue: return "the continue or end-of-transmission packet";
      case Stage::ContinueAck: return "the acknowledge of the continue packet";
      case Stage::Ended: break;
    }
    return "the end";
  }

  // Every byte from the sender comes through here, so that a fault strikes
  // at the byte count it names.
  std::uint8_t receiveByte() {
    // Looked at before the read: byte:4 strikes with four bytes in and the fifth not yet awaited,
    // and byte:0 strikes before the sender's first bit.
    strikeDueFaults();
    std::uint8_t byte = side_.receiveByte();
    ++bytesIn_;
    return byte;
  }

  bool reached(const FaultPoint& at) const {
    return (at.unit == FaultPoint::Unit::Byte ? bytesIn_ : packetsIn_) >= at.count;
  }

  std::string where() const {
    return "after " + std::to_string(bytesIn_) + " bytes and " + std::to_string(packetsIn_) +
           " packets from the sender";
  }

  void tell(const std::string& what) {
    report_.faults.push_back(what);
    if (notice_ != nullptr) notice_(what);
  }

  // Goes through the faults in the order of the options, each striking once. One that throws
  // leaves those after it unstruck.
  void strikeDueFaults() {
    for (std::size_t k = 0; k < struck_.size(); ++k) {
      if (struck_[k] || !reached(options_.faults[k].at)) continue;
      // Marked before strike runs, as strike may throw; otherwise run would note that this fault
      // never struck.
      struck_[k] = true;
      strike(options_.faults[k]);
    }
  }

  // Each fault is told before it acts, because a stall for good or a vanishing does not come back
  // here. ReplyLength is told later, by reply, where the length it replaces is known.
  void strike(const Fault& fault) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", fault.seconds);
    switch (fault.kind) {
      case Fault::Kind::Stall:
        if (fault.seconds > 0) {
          tell(std::string("stalls for ") + seconds + " s " + where());
          side_.stall(fault.seconds);
        } else {
          tell("stalls for good " + where());
          side_.stall(0);
        }
        break;
      case Fault::Kind::SlowBits:
        // Seconds are rounded to whole milliseconds for the message: 0.02 gives 20. The delay
        // itself keeps its exact value.
        tell("answers every bit " + std::to_string(static_cast<long>(fault.seconds * 1000 + 0.5)) +
             " ms late from here on, " + where());
        side_.slowBits(fault.seconds);
        break;
      case Fault::Kind::Vanish:
        tell("vanishes, lines released as if unplugged, " + where());
        side_.release();
        throw DeviceGone("vanished");
      case Fault::Kind::StuckLine:
        tell(std::string("holds ") + stuckLines(fault.stuckDrive) + " asserted from here on, " +
             where());
        side_.stick(fault.stuckDrive);
        break;
      case Fault::Kind::ReplyLength:
        replyLength_ = fault.replyLength;
        break;
      case Fault::Kind::Noise:
        tell("sets random values in status bits 0-3, 6 and 7 from here on, " + where());
        side_.noise(fault.seed);
        break;
    }
  }

  static const char* stuckLines(std::uint8_t stuckDrive) {
    bool one = pullsOneBitLine(stuckDrive);
    bool zero = pullsZeroBitLine(stuckDrive);
    return one && zero ? "both lines" : one ? "the one-bit line" : "the zero-bit line";
  }

  // Reads the four header bytes, low length byte before high, then data and checksum where the
  // command has them. Each byte goes through this class's receiveByte, so a fault can strike in
  // the middle of a packet.
  Packet receivePacket() {
    Packet packet;
    packet.machineId = receiveByte();
    packet.commandId = receiveByte();
    std::uint8_t low = receiveByte();
    std::uint8_t high = receiveByte();
    packet.lengthField = static_cast<std::uint16_t>(low | high << 8);
    if (!carriesData(packet.commandId)) {
      if (packet.lengthField != 0)
        violation(std::string(commandName(packet.commandId)) + " with length field " +
                  std::to_string(packet.lengthField) + " instead of 0");
      return packet;
    }
    std::uint16_t CheckSum = 0;
    std::uint32_t length = packet.lengthField;
    packet.data.reserve(length == 0 ? 2 : length);
    if (packet.commandId == CMD_DATA && length == 0) {
      // Length 0 is an empty block or a full one of 65536 bytes.  An empty
      // block's checksum is 00 00 and the sender then waits for the reply.
      std::uint8_t first = receiveByte();
      std::uint8_t second = receiveByte();
      // Zeros can be an empty block's checksum or the start of a full block; silence for the grace
      // time means the former. Too short a grace would make a slow sender's full block look empty,
      // and the rest of it would be read as packets.
      if (first == 0 && second == 0 && !side_.senderGoesOnWithin(options_.graceSeconds))
        return packet;
      length = APPLICATION_FULL_BLOCK;
      packet.data.reserve(length);
      packet.data.push_back(first);
      packet.data.push_back(second);
      // The two bytes were read ahead of the loop, so they have to be summed here or a sound full
      // block would fail its checksum.
      CheckSum = addToCheckSum(addToCheckSum(CheckSum, first), second);
    }
    while (packet.data.size() < length) {
      std::uint8_t Octet = receiveByte();
      packet.data.push_back(Octet);
      CheckSum = addToCheckSum(CheckSum, Octet);
    }
    std::uint8_t sumLow = receiveByte();
    std::uint8_t sumHigh = receiveByte();
    packet.checkSumOk = static_cast<std::uint16_t>(sumLow | sumHigh << 8) == CheckSum;
    return packet;
  }

  // A reply of the wrong length repeats the reply's bytes for as long as it
  // is.
  void reply(std::uint8_t commandId) {
    int count = replyBytes(commandId);
    // Chosen by the proper length, before a fault changes count: an 8-byte reply cut to 3 still
    // sends the first three bytes of reply8.
    const std::uint8_t* bytes = count == 8 ? options_.reply8.data() : options_.reply4.data();
    int pattern = count == 8 ? 8 : 4;
    // -1 means no fault is pending, while 0 is a real length that sends nothing. Resetting it
    // below limits the fault to one reply.
    if (replyLength_ >= 0) {
      tell(std::string("answers the ") + commandName(commandId) + " with " +
           std::to_string(replyLength_) + " reply bytes instead of " + std::to_string(count) + ", " +
           where());
      count = replyLength_;
      replyLength_ = -1;
    }
    for (int k = 0; k < count; ++k) side_.sendByte(bytes[k % pattern]);
  }

  void expectId(const Packet& packet, std::uint8_t expected) {
    if (packet.machineId != expected)
      violation(std::string(commandName(packet.commandId)) + " with machine ID " +
                hex2(packet.machineId) + " instead of " + hex2(expected));
  }

  void unexpected(const Packet& packet) {
    violation(std::string(commandName(packet.commandId)) + " (command ID " +
              hex2(packet.commandId) + ") while waiting for " + waitingFor());
  }

  std::uint8_t transferId() const { return requestId_ | TRANSFER_ID_BIT; }

  // Holds the packet against the present stage and moves the stage on. In FirstReady, RequestAck
  // and ContinueAck a wrong packet is reported and the stage advances all the same; in the others
  // the device stays put until a packet that fits, save that an end packet is obeyed in place of
  // data.
  void check(const Packet& packet) {
    if (!packet.checkSumOk)
      violation(std::string("bad checksum on ") + commandName(packet.commandId) + " " +
                std::to_string(report_.blocks + (packet.commandId == CMD_DATA ? 1 : 0)));
    switch (stage_) {
      case Stage::FirstReady:
        if (packet.commandId != CMD_READY) unexpected(packet);
        expectId(packet, FIRST_READY_ID);
        readyChecks_ = 1;
        stage_ = Stage::MoreReady;
        break;
      case Stage::MoreReady:
        if (packet.commandId == CMD_READY) {
          // The second ready check sets the ID that the rest of the transfer is held against, even
          // when it is neither 0x08 nor 0x18, so one wrong choice is not reported again at each
          // packet.
          if (readyChecks_ == 1) {
            requestId_ = packet.machineId;
            if (requestId_ != REQUEST_ID_FIRST_FAMILY && requestId_ != REQUEST_ID_SECOND_FAMILY)
              violation("ready check with machine ID " + hex2(requestId_) +
                        " instead of 0x08 or 0x18");
          } else {
            expectId(packet, requestId_);
          }
          ++readyChecks_;
        } else if (packet.commandId == CMD_REQUEST) {
          checkRequest(packet);
          stage_ = Stage::RequestAck;
        } else {
          unexpected(packet);
        }
        break;
      case Stage::RequestAck:
        if (packet.commandId != CMD_ACK) unexpected(packet);
        expectId(packet, profile_ && profile_->requestAckUsesTransferId ? transferId() : requestId_);
        stage_ = Stage::Data;
        break;
      case Stage::Data:
        if (packet.commandId != CMD_DATA) {
          unexpected(packet);
          // An early end packet is reported as unexpected and still closes the transfer, with its
          // size check.
          if (packet.commandId == CMD_END) finish(packet);
          break;
        }
        expectId(packet, transferId());
        takeBlock(packet);
        break;
      case Stage::Continue:
        if (packet.commandId == CMD_CONTINUE) {
          if (lastBlockShort_)
            violation("continue packet after a block of " + std::to_string(lastBlockSize_) +
                      " bytes, which should have been the last");
          expectId(packet, profile_ && profile_->continueUsesTransferId ? transferId() : requestId_);
          stage_ = Stage::ContinueAck;
        } else if (packet.commandId == CMD_END) {
          // An object that is an exact multiple of the full block needs an empty block to mark its
          // end; without it the device could not know that the last block was the last.
          if (!lastBlockShort_)
            violation("end-of-transmission packet after a full block: an empty last block "
                      "should follow");
          finish(packet);
        } else {
          unexpected(packet);
        }
        break;
      case Stage::ContinueAck:
        if (packet.commandId != CMD_ACK) unexpected(packet);
        expectId(packet, transferId());
        stage_ = Stage::Data;
        break;
      case Stage::Ended:
        break;
    }
  }

  // Fills the report from the request and picks the profile. Too short a request returns with
  // profile_ still null, and the transfer goes on with the application's block size and the plain
  // request ID.
  void checkRequest(const Packet& packet) {
    expectId(packet, requestId_);
    report_.requested = true;
    report_.requestId = requestId_;
    const auto& data = packet.data;
    if (data.size() < REQUEST_DATA_FIXED) {
      violation("send request with " + std::to_string(data.size()) +
                " bytes of data, fewer than 6");
      return;
    }
    // Three bytes, lowest first: 0x00 0x00 0x01 announces 65536.
    report_.announcedSize = static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16);
    if (data[3] != 0) violation("send request whose fourth size byte is " + hex2(data[3]));
    report_.type = data[4];
    std::size_t nameLength = data[5];
    if (data.size() != REQUEST_DATA_FIXED + nameLength)
      violation("send request with a name length of " + std::to_string(nameLength) + " but " +
                std::to_string(data.size()) + " bytes of data");
    // Stops at whichever ends first, the data or the stated name, so a length byte that is too
    // large reads nothing past the data.
    for (std::size_t k = REQUEST_DATA_FIXED; k < data.size() && k < REQUEST_DATA_FIXED + nameLength; ++k)
      report_.name.push_back(static_cast<char>(data[k]));
    profile_ = profileFor(report_.type);
    if (profile_ == nullptr) {
      violation("send request of unknown type " + hex2(report_.type));
      return;
    }
    // The count includes the first ready check, the one sent with FIRST_READY_ID.
    if (readyChecks_ != profile_->readyChecks)
      violation(std::to_string(readyChecks_) + " ready checks before the send request of " +
                profile_->withArticle + " instead of " + std::to_string(profile_->readyChecks));
    if (profile_->type == TYPE_SYSTEM_IMAGE && nameLength != 0)
      violation("system image announced with a name");
  }

  void takeBlock(const Packet& packet) {
    ++report_.blocks;
    lastBlockSize_ = packet.data.size();
    std::uint32_t fullBlock = profile_ ? profile_->fullBlock : APPLICATION_FULL_BLOCK;
    if (lastBlockSize_ > fullBlock)
      violation("block " + std::to_string(report_.blocks) + " of " +
                std::to_string(lastBlockSize_) + " bytes, more than " + std::to_string(fullBlock));
    // Any size but the full one makes this the last block, an empty one included. The Continue
    // stage reads the flag to tell whether more data or the end is due.
    lastBlockShort_ = lastBlockSize_ != fullBlock;
    report_.bytes += lastBlockSize_;
    // Once a write has failed the file is left alone, so no later block lands behind a gap. An
    // empty block is not written at all.
    if (save_ != nullptr && !report_.saveFailed && !packet.data.empty() &&
        std::fwrite(packet.data.data(), 1, packet.data.size(), save_) != packet.data.size()) {
      report_.saveFailed = true;
      report_.saveErrno = errno;
    }
    stage_ = Stage::Continue;
  }

  void finish(const Packet& packet) {
    expectId(packet, transferId());
    std::uint64_t announced = report_.announcedSize;
    // Only 24 bits of the size are announced, so an object past 16777215 bytes is compared by its
    // low 24 bits: 16777316 received bytes fit an announced 100. Fewer bytes than announced are a
    // violation, more are a note.
    if (report_.bytes != announced && (report_.bytes & 0xFFFFFF) != announced) {
      if (report_.bytes < announced)
        violation(std::to_string(report_.bytes) + " bytes received, fewer than the " +
                  std::to_string(announced) + " announced");
      else
        report_.notes.push_back(std::to_string(report_.bytes - announced) +
                                " bytes received beyond the " + std::to_string(announced) +
                                " announced");
    }
    stage_ = Stage::Ended;
  }

 private:
  DeviceSide side_;
  const DeviceOptions& options_;
  std::FILE* save_;
  FaultNotice notice_;
  // One flag for each entry of options_.faults, under the same index.
  std::vector<bool> struck_;
  std::uint64_t bytesIn_ = 0;
  std::uint64_t packetsIn_ = 0;
  int replyLength_ = -1;  // of the next reply, when a fault has struck
  const char* replyingTo_ = nullptr;
  TransferReport report_;
  Stage stage_ = Stage::FirstReady;
  int readyChecks_ = 0;
  std::uint8_t requestId_ = REQUEST_ID_FIRST_FAMILY;
  const SenderProfile* profile_ = nullptr;
  std::size_t lastBlockSize_ = 0;
  bool lastBlockShort_ = false;
};

}  // namespace

std::uint32_t DeviceClock::pollsPerRead() const { return kPollsPerClockRead; }

DeviceClock& realClock() {
  // Built at the first call and shared by all callers; the reference stays good until the program
  // ends.
  static RealClock clock;
  return clock;
}

// Runs the whole transfer before it returns. save may be null, which skips the writing, and so may
// notice, which leaves the faults to the report alone.
TransferReport runDevice(DeviceLines& lines, const DeviceOptions& options, std::FILE* save,
                         DeviceClock& clock, FaultNotice notice) {
  return Device(lines, options, save, clock, notice).run();
}

std::string describePoint(const FaultPoint& at) {
  return (at.unit == FaultPoint::Unit::Byte ? "byte:" : "packet:") + std::to_string(at.count);
}

// The line about the object appears only when a request came, since the fields it prints are
// filled from one. The last line tells a transfer that ended with faults in it from one that broke
// off.
void printReport(const TransferReport& report, const std::string& savedTo, std::FILE* out) {
  if (report.requested) {
    const SenderProfile* profile = profileFor(report.type);
    std::fprintf(out, "orvosim: %s (type %s) named \"%s\", %u bytes announced, request ID %s\n",
                 profile ? profile->what : "unknown object", hex2(report.type).c_str(),
                 report.name.c_str(), report.announcedSize, hex2(report.requestId).c_str());
  }
  std::fprintf(out, "orvosim: %u %s, %llu bytes received\n", report.blocks,
               report.blocks == 1 ? "block" : "blocks", static_cast<unsigned long long>(report.bytes));
  for (const auto& note : report.notes) std::fprintf(out, "orvosim: note: %s\n", note.c_str());
  for (const auto& violation : report.violations)
    std::fprintf(out, "orvosim: violation: %s\n", violation.c_str());
  if (!savedTo.empty())
    std::fprintf(out, "orvosim: saved to %s\n", savedTo.c_str());
  if (report.valid()) {
    std::fprintf(out, "orvosim: transfer complete\n");
  } else {
    std::fprintf(out, "orvosim: transfer %s\n", report.ended ? "invalid" : "incomplete");
  }
}
