// The one reader of numbers that people type: ORVO_TIMEOUT and every number
// orvosim takes.  What strtod or strtoul would also take must be refused.
#include "common/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(ParseDecimal, PlainDecimalOnly) {
  struct Case {
    const char* text;
    bool accepted;
    double value;
  };
  const Case cases[] = {
      {"30", true, 30},  {"2.5", true, 2.5},  {"2.", true, 2},   {".25", true, 0.25},
      {"0", true, 0},    {"007", true, 7},    {"", false, 0},    {".", false, 0},
      {"abc", false, 0}, {"0x10", false, 0},  {" 7", false, 0},  {"7 ", false, 0},
      {"1e2", false, 0}, {"-1", false, 0},    {"+1", false, 0},  {"inf", false, 0},
      {"nan", false, 0}, {"1.2.3", false, 0}, {"1,5", false, 0}, {"5s", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    double value = -1;
    EXPECT_EQ(parseDecimal(c.text, value), c.accepted);
    EXPECT_EQ(value, c.accepted ? c.value : -1) << "a refused text leaves the value alone";
  }
  // Digits beyond what a double holds are no number either, too large or
  // too small: 0 may mean no limit at all.
  double value = -1;
  EXPECT_FALSE(parseDecimal(std::string(400, '9').c_str(), value));
  EXPECT_FALSE(parseDecimal(("0." + std::string(400, '0') + "1").c_str(), value));
  EXPECT_EQ(value, -1);
}

TEST(ParseUnsigned, DigitsThatFit) {
  struct Case {
    const char* text;
    bool accepted;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"65536", true, 65536},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"0x10", false, 0},
      {" 7", false, 0},
      {"1e2", false, 0},
      {"1.0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    std::uint64_t value = 42;
    EXPECT_EQ(parseUnsigned(c.text, value), c.accepted);
    EXPECT_EQ(value, c.accepted ? c.value : 42u);
  }
}

}  // namespace
