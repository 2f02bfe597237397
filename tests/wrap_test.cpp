// Text for an 80-column terminal: broken between words, never inside one.
#include "common/wrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WordsOf, SplitsAtSpacesAndDropsEmptyWords) {
  EXPECT_EQ(wordsOf("a  bc d "), (std::vector<std::string>{"a", "bc", "d"}));
  EXPECT_TRUE(wordsOf("").empty());
  EXPECT_TRUE(wordsOf("   ").empty());
}

TEST(WrapWords, BreaksBetweenWordsWithinTheColumns) {
  struct Case {
    std::vector<std::string> words;
    std::size_t columns;
    std::string laidOut;
  };
  const Case cases[] = {
      {{"one", "two"}, 7, "one two\n"},                      // exactly the width
      {{"one", "two"}, 6, "one\n  two\n"},                   // one column short
      {{"a", "bb", "ccc", "dd"}, 6, "a bb\n  ccc\n  dd\n"},  // the indent counts
      {{"x", "a word longer than a row"}, 10, "x\n  a word longer than a row\n"},
      {{"a word longer than a row", "y"}, 10, "a word longer than a row\n  y\n"},
      {{}, 80, "\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wrapWords(c.words, "  ", c.columns), c.laidOut) << c.laidOut;
}

// The handler's version lays out as wrapWords does, in a buffer it never
// runs past.
TEST(WrapInBuffer, LaysOutAsWrapWordsWithinItsCapacity) {
  struct Case {
    const char* text;
    std::size_t columns;
  };
  const Case cases[] = {
      {"one two", 7},     {"one two", 6},           {"a bb ccc dd", 6}, {"x alongword", 5},
      {"alongword y", 5}, {"  spaced   out  ", 80}, {"", 80},
  };
  for (const Case& c : cases) {
    char buffer[128];
    std::size_t length = wrapInBuffer(c.text, "  ", buffer, sizeof buffer, c.columns);
    EXPECT_EQ(std::string(buffer, length), wrapWords(wordsOf(c.text), "  ", c.columns)) << c.text;
  }
  char small[8];
  EXPECT_EQ(wrapInBuffer("one two three", "  ", small, sizeof small, 80), 7u);
  EXPECT_STREQ(small, "one two");
}

}  // namespace
