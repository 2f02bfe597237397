/*
 * Turns a fault's text, such as "packet:1,100", into a Fault with the help of a constant table. A
 * caller finds the row by the fault's name and hands it to parseFault with the text. That splits
 * the text at its first comma, reads the point before it, and lets the row's kind decide how the
 * value after it is read. Failures come back as false or null, with no message.
 */
#include "device/fault_syntax.h"

#include <cstdint>

#include "common/decimal.h"
#include "wire/lines.h"

namespace {

constexpr FaultSyntax kSyntaxes[] = {
    {"stall", Fault::Kind::Stall, "AT[,SECONDS]", nullptr, false,
     "stop answering for SECONDS, or for good", false, "packet:1 byte:0"},
    {"slow-bits", Fault::Kind::SlowBits, "AT,MILLISECONDS", nullptr, true,
     "answer every bit from AT on this much later", true, "packet:1,100 byte:0,1"},
    {"vanish", Fault::Kind::Vanish, "AT", nullptr, false, "end as if unplugged, the lines released",
     false, "packet:1 byte:0"},
    {"stuck-line", Fault::Kind::StuckLine, "AT,one|zero|both", nullptr, true,
     "hold that line, or both, asserted from AT on", true,
     "packet:1,one packet:1,zero packet:1,both"},
    {"reply-length", Fault::Kind::ReplyLength, "AT,BYTES", "0 to 64", true,
     "the next reply has BYTES bytes (0 to 64)", false, "packet:1,0 packet:1,8"},
    {"noise", Fault::Kind::Noise, "AT[,SEED]", nullptr, false,
     "random values in status bits 0-3, 6 and 7 from AT on", false, "byte:0"},
};

// Runs at compile time, so a row out of place stops the build. The final comparison with Count
// catches rows missing at the end, as when a kind is added without one.
constexpr bool inKindOrder() {
  int k = 0;
  for (const FaultSyntax& syntax : kSyntaxes)
    if (static_cast<int>(syntax.kind) != k++) return false;
  return k == static_cast<int>(Fault::Kind::Count);
}
static_assert(inKindOrder(), "one row per kind of fault, in the order of Fault::Kind");

bool parseCount(const std::string& text, std::uint64_t& count) {
  return parseUnsigned(text.c_str(), count);
}

}  // namespace

std::span<const FaultSyntax> faultSyntaxes() { return kSyntaxes; }

const FaultSyntax* faultNamed(const std::string& name) {
  for (const FaultSyntax& syntax : kSyntaxes)
    if (name == syntax.name) return &syntax;
  return nullptr;
}

bool parseFaultPoint(const std::string& text, FaultPoint& at) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  std::string unit = text.substr(0, colon);
  if (unit == "byte")
    at.unit = FaultPoint::Unit::Byte;
  else if (unit == "packet")
    at.unit = FaultPoint::Unit::Packet;
  else
    return false;
  return parseCount(text.substr(colon + 1), at.count);
}

// The kind is set before anything is checked, so after false the fault may be partly filled and
// must not be used.
bool parseFault(const FaultSyntax& syntax, const std::string& text, Fault& fault) {
  fault.kind = syntax.kind;
  auto comma = text.find(',');
  std::string value = comma == std::string::npos ? "" : text.substr(comma + 1);
  bool hasValue = comma != std::string::npos;
  // Without a comma, substr(0, npos) takes the whole text as the point.
  if (!parseFaultPoint(text.substr(0, comma), fault.at)) return false;
  if (syntax.valueRequired && !hasValue) return false;
  std::uint64_t count = 0;
  switch (syntax.kind) {
    case Fault::Kind::Stall: return !hasValue || parseSeconds(value.c_str(), fault.seconds);
    case Fault::Kind::SlowBits:
      if (!parseSeconds(value.c_str(), fault.seconds)) return false;
      // The text gives milliseconds and the field holds seconds: 100 becomes 0.1.
      fault.seconds /= 1000;
      return true;
    case Fault::Kind::Vanish: return !hasValue;
    case Fault::Kind::StuckLine:
      // A clear bit pulls its line, so "both" is the value with no bit set.
      if (value == "one")
        fault.stuckDrive = lines::kPullOneBitLine;
      else if (value == "zero")
        fault.stuckDrive = lines::kPullZeroBitLine;
      else if (value == "both")
        fault.stuckDrive = 0;
      else
        return false;
      return true;
    case Fault::Kind::ReplyLength:
      // The bound is checked on the 64-bit count, before the cast could cut it: 64 passes, 65 is
      // refused.
      if (!parseCount(value, count) || count > kLongestFaultReply) return false;
      fault.replyLength = static_cast<int>(count);
      return true;
    case Fault::Kind::Noise:
      if (!hasValue) return true;
      if (!parseCount(value, count) || count > 0xFFFFFFFFu) return false;
      fault.seed = static_cast<std::uint32_t>(count);
      return true;
    case Fault::Kind::Count: break;
  }
  return false;
}
