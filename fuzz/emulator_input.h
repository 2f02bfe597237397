// The emulator target's input, which the seed writer (fuzz/make_seeds.cpp)
// writes: a byte of options, two bytes of a fault, then the sender's bytes.
// In those, 0xFF 0xFF is the byte 0xFF, and 0xFF k pauses the sender for k
// polls (a tenth of a second each) before its next byte.
#pragma once

#include <cstdint>
#include <vector>

#include "device/emulator.h"

namespace fuzz {

// The options.
constexpr std::uint8_t kNoGrace = 0x01;        // a grace period of 0, not 200 ms
constexpr std::uint8_t kShortTimeout = 0x02;   // a time-out of 1 s, not 60 s
constexpr std::uint8_t kFaultAtPacket = 0x20;  // the fault's point counts packets, not bytes
constexpr std::uint8_t kSave = 0x40;           // the object is saved
// Three bits choose a kind of fault, or none.
constexpr int kFaultKindShift = 2;
constexpr std::uint8_t kFaultKindMask = 0x07;
static_assert(static_cast<int>(Fault::Kind::Count) <= kFaultKindMask,
              "every kind of fault, and none");
constexpr std::uint8_t kNoFault = kFaultKindMask << kFaultKindShift;

constexpr std::uint8_t faultOption(Fault::Kind kind) {
  return static_cast<std::uint8_t>(static_cast<int>(kind) << kFaultKindShift);
}

constexpr std::uint8_t kEscape = 0xFF;

// The sender's bytes as the input holds them.
inline std::vector<std::uint8_t> escaped(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out;
  for (std::uint8_t byte : bytes) {
    out.push_back(byte);
    if (byte == kEscape) out.push_back(kEscape);
  }
  return out;
}

}  // namespace fuzz
