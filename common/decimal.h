// Numbers as a person types them on a command line or in the environment:
// plain decimal, so that a typo is refused rather than read as something
// else ("0x10" as 16, "1e2" as 100, " 7" as 7).
#pragma once

#include <cstdint>
#include <string>

// Digits with at most one decimal point ("30", "2.5", "2.", ".25"): no sign,
// exponent, base prefix, blank, infinity or NaN.  False, value untouched,
// for anything else.
bool parseDecimal(const char* text, double& value);

// Digits only ("0", "65536"), at most what a uint64_t holds.  False, value
// untouched, for anything else.
bool parseUnsigned(const char* text, std::uint64_t& value);

// Seconds or milliseconds: plain decimal, short of a billion.
bool parseSeconds(const char* text, double& seconds);

// Seconds as the messages show them: "5", "2.5", "0.05".
std::string secondsText(double seconds);
