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

// A path wider than a row is broken after a '/', where the probe asks for
// it: from the row it starts on when much of that row is left, else from
// the next.
TEST(WrapWords, BreaksAPathWiderThanARowAfterASlash) {
  struct Case {
    std::vector<std::string> words;
    std::size_t columns;
    std::string laidOut;
  };
  const Case cases[] = {
      {{"Port", "/aaaa/bbbb/cccc/dd:", "next"}, 20, "Port /aaaa/bbbb/\n  cccc/dd: next\n"},
      // Late in a row: the path starts on the next.
      {{"a", "row", "mostly", "used", "/aa/bb/cc/dd"}, 20, "a row mostly used\n  /aa/bb/cc/dd\n"},
      {{"a", "row", "used", "/aaaa/bbbb/cccc/dddd"},
       12,
       "a row used\n  /aaaa/\n  bbbb/cccc/\n  dddd\n"},
      // A path that fits a row of its own is moved there whole.
      {{"head", "word", "/aa/bb/cc"}, 12, "head word\n  /aa/bb/cc\n"},
      // Nothing to break at: a row of its own, wider than the others.
      {{"x", "/averylongname"}, 10, "x\n  /averylongname\n"},
      {{"x", "nopathatalltoolong"}, 10, "x\n  nopathatalltoolong\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wrapWords(c.words, "  ", c.columns, LongWords::BreakAfterSlash), c.laidOut)
        << c.laidOut;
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
