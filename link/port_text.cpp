/*
 * Reads a port text the way strtol does with base 0, then either refuses what does not fit or
 * folds it into 16 bits.
 */
#include "link/port_text.h"

#include <cstdint>

namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<std::uint16_t> portAddress(const char* text, PortTextRule rule) {
  bool strict = rule == PortTextRule::Strict;
  const char* c = text;
  if (strict && digitValue(*c) >= 10) return std::nullopt;
  while (isSpace(*c)) ++c;
  bool negative = *c == '-';
  if (*c == '+' || *c == '-') ++c;
  int base = 10;
  // Without a hexadecimal digit after it, "0x" is the octal number 0, ending at the x.
  if (c[0] == '0' && (c[1] == 'x' || c[1] == 'X') && digitValue(c[2]) < 16) {
    base = 16;
    c += 2;
  } else if (c[0] == '0') {
    base = 8;
  }
  constexpr std::int64_t kBeyond = std::int64_t{1} << 32;
  std::int64_t magnitude = 0;
  // Growth stops past 32 bits, but the remaining digits are still consumed so that the strict rule
  // finds the true end.
  for (; digitValue(*c) < base; ++c)
    if (magnitude < kBeyond) magnitude = magnitude * base + digitValue(*c);
  if (strict) {
    if (*c != '\0' || magnitude > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(magnitude);
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  // Clamping comes before the cut: "4294967296" gives 0xffff, not 0.
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)) &
                                    0xFFFF);
}
