// How a fault of the device is written: one row per kind of fault, with
// its name, what it takes and what it does.  orvosim's options, its usage
// and its help, the values its completion offers, the kernel tests' device
// settings and the fuzzer's seeds all read faults through it.
#pragma once

#include <span>
#include <string>

#include "device/emulator.h"

// The longest reply a fault may make the device give.
constexpr int kLongestFaultReply = 64;

struct FaultSyntax {
  const char* name;  // "stall": orvosim's --stall, the kernel tests' stall=
  Fault::Kind kind;
  const char* takes;   // "AT[,SECONDS]"
  const char* bounds;  // of its value, for the message that refuses one; or null
  bool valueRequired;  // after the comma
  const char* does;    // for the help: "stop answering for SECONDS, or for good"
  // orvosim's usage starts a row of its own before this one.
  bool usageRowBefore;
  // The values orvosim's completion offers after the option, each a word.
  const char* offered;  // "packet:1 byte:0"
};

// One row per kind, in the order of Fault::Kind.
std::span<const FaultSyntax> faultSyntaxes();
// The row of this name; null for none.
const FaultSyntax* faultNamed(const std::string& name);

// AT: byte:N (once N bytes have come from the sender) or packet:N.
bool parseFaultPoint(const std::string& text, FaultPoint& at);
// AT, then after a comma the fault's own value, every number in plain
// decimal.  False for a text the row does not take.
bool parseFault(const FaultSyntax& syntax, const std::string& text, Fault& fault);
