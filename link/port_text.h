// The one reader of port texts: the address a port argument names.  The
// senders read theirs as the C library reads a number, up to the first
// character that is not part of it, so that "garbage" is 0x0; orvoprobe,
// which would answer a question nobody asked if it said what 0x0 is when
// asked about "garbage", reads the same syntax strictly.
#pragma once

#include <cstdint>
#include <optional>

enum class PortTextRule {
  // White space, one sign, 0x hexadecimal, a leading 0 octal, else decimal,
  // up to the first character that is not a digit, clamped to 32 signed
  // bits, then its low 16 bits.  Every text gives an address.
  AsTheSendersRead,
  // The same syntax with no white space or sign, all of the text, and no
  // more than 0xffff.
  Strict,
};

// The address a port text holds; none for a text the rule refuses.
std::optional<std::uint16_t> portAddress(const char* text, PortTextRule rule);
