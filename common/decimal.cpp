#include "common/decimal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool parseDecimal(const char* text, double& value) {
  bool digits = false, point = false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c >= '0' && *c <= '9')
      digits = true;
    else if (*c == '.' && !point)
      point = true;
    else
      return false;
  }
  if (!digits) return false;
  // No program of the kit sets a locale, so strtod takes '.' for the point.
  double parsed = std::strtod(text, nullptr);
  if (!std::isfinite(parsed)) return false;
  // Too small to hold is not 0, which may mean "for ever".
  if (parsed == 0 && std::strpbrk(text, "123456789") != nullptr) return false;
  value = parsed;
  return true;
}

bool parseUnsigned(const char* text, std::uint64_t& value) {
  if (*text == '\0') return false;
  std::uint64_t parsed = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    auto digit = static_cast<std::uint64_t>(*c - '0');
    if (parsed > (UINT64_MAX - digit) / 10) return false;
    parsed = parsed * 10 + digit;
  }
  value = parsed;
  return true;
}

bool parseSeconds(const char* text, double& seconds) {
  return parseDecimal(text, seconds) && seconds < 1e9;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}
