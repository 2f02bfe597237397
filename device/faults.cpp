/*
 * Plays the configured faults during a transfer. Once the bytes or packets counted so far reach a
 * fault's point, strikeDue strikes it a single time, telling the report and passing the effect to
 * side_. A changed reply length instead waits in replyLength_ until the next reply asks for its
 * size. noteUnstruck belongs after the transfer, when nothing more can strike.
 */
#include "device/faults.h"

#include <cmath>
#include <cstdio>

#include "common/decimal.h"
#include "protocol/protocol.h"
#include "wire/lines.h"

namespace {

const char* stuckLines(std::uint8_t stuckDrive) {
  bool one = lines::pullsOneBitLine(stuckDrive);
  bool zero = lines::pullsZeroBitLine(stuckDrive);
  return one && zero ? "both lines" : one ? "the one-bit line" : "the zero-bit line";
}

}  // namespace

std::string describePoint(const FaultPoint& at) {
  return (at.unit == FaultPoint::Unit::Byte ? "byte:" : "packet:") + std::to_string(at.count);
}

void FaultPlayer::strikeDue() {
  for (std::size_t k = 0; k < struck_.size(); ++k) {
    if (struck_[k] || !reached(faults_[k].at)) continue;
    // Marked first because striking a vanish throws: the fault then still counts as struck, and
    // noteUnstruck passes over it.
    struck_[k] = true;
    strike(faults_[k]);
  }
}

// Only looks and marks nothing, so the stall is still left for strikeDue to play.
bool FaultPlayer::stallDue() const {
  for (std::size_t k = 0; k < struck_.size(); ++k)
    if (!struck_[k] && faults_[k].kind == Fault::Kind::Stall && reached(faults_[k].at)) return true;
  return false;
}

int FaultPlayer::replyLength(std::uint8_t commandId, int count) {
  // Negative means no change is pending, since 0 is a length a fault may ask for. With 8 pending
  // and a count of 4, this reply gets 8 and the next one 4 again.
  if (replyLength_ < 0) return count;
  tell(std::string("answers the ") + commandName(commandId) + " with " +
       std::to_string(replyLength_) + " reply bytes instead of " + std::to_string(count) + ", " +
       where());
  count = replyLength_;
  replyLength_ = -1;
  return count;
}

void FaultPlayer::noteUnstruck() {
  for (std::size_t k = 0; k < struck_.size(); ++k)
    if (!struck_[k])
      report_.notes.push_back("the fault at " + describePoint(faults_[k].at) +
                              " never struck: the transfer ended first");
}

bool FaultPlayer::reached(const FaultPoint& at) const {
  // At least, not equal: a count that jumps from 8 to 12 still reaches byte:10, and count 0 is
  // reached at once.
  return (at.unit == FaultPoint::Unit::Byte ? bytesIn_ : packetsIn_) >= at.count;
}

std::string FaultPlayer::where() const {
  return "after " + std::to_string(bytesIn_) + " bytes and " + std::to_string(packetsIn_) +
         " packets from the sender";
}

void FaultPlayer::tell(const std::string& what) {
  report_.faults.push_back(what);
  if (notice_ != nullptr) notice_(what);
}

void FaultPlayer::strike(const Fault& fault) {
  std::string seconds = secondsText(fault.seconds);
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
      tell("answers every bit " + std::to_string(std::lround(fault.seconds * 1000)) +
           " ms late from here on, " + where());
      side_.slowBits(fault.seconds);
      break;
    case Fault::Kind::Vanish:
      tell("vanishes, lines released as if unplugged, " + where());
      // The throw leaves strikeDue as well, so the lines must be released before it.
      side_.release();
      throw DeviceGone("vanished");
    case Fault::Kind::StuckLine:
      tell(std::string("holds ") + stuckLines(fault.stuckDrive) + " asserted from here on, " +
           where());
      side_.stick(fault.stuckDrive);
      break;
    // Told later, by replyLength, which knows the command and the usual length.
    case Fault::Kind::ReplyLength: replyLength_ = fault.replyLength; break;
    case Fault::Kind::Noise:
      tell("sets random values in status bits 0-3, 6 and 7 from here on, " + where());
      side_.noise(fault.seed);
      break;
    case Fault::Kind::Count: break;
  }
}
