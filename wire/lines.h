// The two lines of the link cable as both ends see them.  Each end drives
// them with a value in the encoding of the PC port's data register, and the
// PC senses them on two bits of its status register.  The lines are
// open-collector: a line is asserted while either end pulls it.
#pragma once

#include <cstdint>

namespace lines {

// Drive values: bit 0 clear pulls the one-bit line, bit 1 clear pulls the
// zero-bit line.
constexpr std::uint8_t kPullOneBitLine = 2;
constexpr std::uint8_t kPullZeroBitLine = 1;
constexpr std::uint8_t kReleased = 3;

// Status bits, read 0 while their line is asserted.
constexpr std::uint8_t kOneBitLine = 0x20;
constexpr std::uint8_t kZeroBitLine = 0x10;
constexpr std::uint8_t kBothLines = kOneBitLine | kZeroBitLine;

// What a wait on the lines waits for: a value, a status or a drive, whose
// bits in `mask` are `bits`, or, where `equal` is false, are anything else.
// As plain data, one wait serves every condition of the handshake.
struct Awaited {
  std::uint8_t mask;
  std::uint8_t bits;
  bool equal;
  constexpr bool met(std::uint8_t value) const { return ((value & mask) == bits) == equal; }
};

// Drives as the device waits for them.
constexpr Awaited kOneBitLinePulled{0x01, 0, true};
constexpr Awaited kZeroBitLinePulled{0x02, 0, true};
constexpr Awaited kSomethingPulled{0xFF, kReleased, false};  // any drive but the release
constexpr Awaited kAllReleased{0xFF, kReleased, true};

constexpr bool pullsOneBitLine(std::uint8_t drive) { return kOneBitLinePulled.met(drive); }
constexpr bool pullsZeroBitLine(std::uint8_t drive) { return kZeroBitLinePulled.met(drive); }

// The PC's status register, with `rest` in the bits that are not the link's.
// A line is asserted while either end pulls it: the drives and-ed pull
// what either pulls.  No branch, since the lines' levels follow the data.
constexpr std::uint8_t pcStatus(std::uint8_t rest, std::uint8_t pcDrive, std::uint8_t deviceDrive) {
  auto both = static_cast<std::uint8_t>(pcDrive & deviceDrive);
  return static_cast<std::uint8_t>((rest & ~kBothLines) |
                                   (pullsOneBitLine(both) ? 0 : kOneBitLine) |
                                   (pullsZeroBitLine(both) ? 0 : kZeroBitLine));
}

}  // namespace lines
