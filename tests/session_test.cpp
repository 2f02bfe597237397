/*
 * Checks how the waits' limits are read from ORVO_TIMEOUT, and how the count of bytes sent is
 * judged against the size announced. Both tests walk a table of cases. The first passes its input
 * through the process environment and captures stderr around each call, so it changes state that
 * the whole test process shares and unsets the variable at its end.
 */
#include "link/session.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(ReadLinkSettings, TimeoutIsPlainDecimalSeconds) {
  struct Case {
    std::string text;
    bool taken;
    double seconds;
  };
  // Many of the refused texts are ones strtod would take: hex, a sign, an exponent, "inf", a
  // leading space. The 400 nines are plain digits but exceed the largest double, about 1.8e308.
  const Case cases[] = {
      {"5", true, 5},
      {"0", true, 0},
      {"2.5", true, 2.5},
      {"2.", true, 2},
      {".25", true, 0.25},
      {"007", true, 7},
      {"0x10", false, 0},
      {"-0", false, 0},
      {"-5", false, 0},
      {"+5", false, 0},
      {"1e3", false, 0},
      {"inf", false, 0},
      {"nan", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {".", false, 0},
      {"1.2.3", false, 0},
      {"5s", false, 0},
      {std::string(400, '9'), false, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(setenv("ORVO_TIMEOUT", c.text.c_str(), 1), 0);
    LinkSettings settings;
    ::testing::internal::CaptureStderr();
    bool taken = readLinkSettings("test", settings);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken, c.taken) << '"' << c.text << '"';
    if (taken) {
      // One setting replaces both limits. Exact comparison works because 2.5 and 0.25 have exact
      // binary forms.
      EXPECT_EQ(settings.timeouts.firstAnswer, c.seconds) << c.text;
      EXPECT_EQ(settings.timeouts.later, c.seconds) << c.text;
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find("is not a number of seconds"), std::string::npos) << said;
    }
  }
  // Unset and set to nothing alike: the waits keep their own limits.
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    // setenv needs a real string, so null stands for unsetting; this also clears the last table
    // case's value.
    if (text == nullptr)
      unsetenv("ORVO_TIMEOUT");
    else
      ASSERT_EQ(setenv("ORVO_TIMEOUT", text, 1), 0);
    LinkSettings defaults;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(readLinkSettings("test", defaults)) << (text ? "empty" : "unset");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(defaults.timeouts.firstAnswer, 5);
    EXPECT_EQ(defaults.timeouts.later, 30);
  }
  unsetenv("ORVO_TIMEOUT");
}

// The size announced is the one measured before the transfer, all of it:
// never the low 24 bits that the device is told.
TEST(SentAsAnnounced, ComparesWithTheWholeMeasuredSize) {
  // 16777221, whose low 24 bits are 5: a comparison cut to 24 bits would wrongly accept 5 bytes
  // sent.
  constexpr std::uint32_t kLarge = (1u << 24) + 5;
  struct Case {
    SentRule rule;
    std::uint32_t announced;
    std::uint64_t sent;
    bool done;
  };
  const Case cases[] = {
      {SentRule::ExactlyAnnounced, 3000000, 3000000, true},
      {SentRule::ExactlyAnnounced, 3000000, 524288, false},
      {SentRule::ExactlyAnnounced, 3000000, 3000001, false},
      {SentRule::ExactlyAnnounced, 0, 0, true},
      {SentRule::ExactlyAnnounced, kLarge, kLarge, true},
      {SentRule::ExactlyAnnounced, kLarge, 5, false},
      {SentRule::AtLeastAnnounced, 9000, 9000, true},
      {SentRule::AtLeastAnnounced, 9000, 9077, true},
      {SentRule::AtLeastAnnounced, 9000, 5000, false},
      {SentRule::AtLeastAnnounced, kLarge, kLarge + 100, true},
      {SentRule::AtLeastAnnounced, kLarge, 5, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sentAsAnnounced(c.rule, c.announced, c.sent), c.done)
        << (c.rule == SentRule::ExactlyAnnounced ? "exactly " : "at least ") << c.announced
        << ", sent " << c.sent;
}

}  // namespace
