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

// Every message on stderr: a line wider than the row broken between words,
// rows after the first indented by two spaces more than the line, a path
// wider than a row broken after a '/'; a line that fits left as it is.
TEST(LayOutMessage, KeepsEachLineWithinTheColumns) {
  struct Case {
    const char* text;
    std::size_t columns;
    const char* laidOut;
  };
  const Case cases[] = {
      {"fits  as   it is\n", 16, "fits  as   it is\n"},  // already short: unchanged
      {"one two three\n", 9, "one two\n  three\n"},
      {"a  b  c dd\n", 6, "a  b\n  c dd\n"},     // spaces kept but where a row ends
      {"one two three", 9, "one two\n  three"},  // no newline added
      {"\nprog: one two three\n", 12, "\nprog: one\n  two three\n"},
      {"first is long enough\nshort\n", 10, "first is\n  long\n  enough\nshort\n"},
      {"  -> a remedy too long\n", 12, "  -> a\n    remedy\n    too long\n"},
      {"at /aaaa/bbbb/cccc/dddd: gone\n", 12, "at /aaaa/\n  bbbb/cccc/\n  dddd: gone\n"},
      {"x averylongwordwithnoslash y\n", 10, "x\n  averylongwordwithnoslash\n  y\n"},
      {"", 80, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(laidOutMessage(c.text, c.columns), c.laidOut) << c.text;
    // The handler's version, in a buffer, lays out the same.
    char buffer[128];
    std::size_t length = layOutMessage(c.text, buffer, sizeof buffer, c.columns);
    EXPECT_EQ(std::string(buffer, length), c.laidOut) << c.text;
  }
}

// At 80 columns a message with a long path has no row wider, and reads the
// same once its rows are joined back.
TEST(LayOutMessage, PutsALongPathOnRowsOfAtMost80Columns) {
  std::string path = "/tmp";
  while (path.size() < 200) path += "/a-folder-of-some-length";
  std::string text = "movret: cannot create " + path +
                     "/image.orx: Permission denied; give an image name that can be written\n";
  std::string laidOut = laidOutMessage(text);
  std::string joined;
  for (std::size_t at = 0; at < laidOut.size();) {
    std::size_t end = laidOut.find('\n', at);
    std::string row = laidOut.substr(at, end - at);
    EXPECT_LE(row.size(), kTerminalColumns) << row;
    if (at > 0) {
      ASSERT_EQ(row.rfind("  ", 0), 0u) << row;
      row.erase(0, 2);
      if (joined.back() != '/') joined += ' ';
    }
    joined += row;
    at = end + 1;
  }
  EXPECT_EQ(joined + "\n", text);
}

// What does not fit the handler's buffer is refused whole, never cut.
TEST(LayOutMessage, RefusesABufferTooSmall) {
  char small[8];
  EXPECT_EQ(layOutMessage("one two three", small, sizeof small), 0u);
  EXPECT_EQ(layOutMessage("one two", small, sizeof small), 7u);
  EXPECT_STREQ(small, "one two");
}

}  // namespace
