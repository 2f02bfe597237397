// Text laid out for an 80-column terminal, broken only between words.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

constexpr std::size_t kTerminalColumns = 80;

// The words of `text`, split at its spaces.
std::vector<std::string> wordsOf(const std::string& text);

// What becomes of a word longer than a row.
enum class LongWords {
  Whole,           // it has a row of its own, wider than the others
  BreakAfterSlash  // a path is broken after a '/', where it can be
};

// The words joined by spaces in rows of at most `columns`, each row ended
// by a newline; the rows after the first begin with `indent`.  A word that
// fits a row is never split.  One longer than a row has a row of its own,
// or, with LongWords::BreakAfterSlash, when it holds a '/', runs on from
// where the row stands and is broken after the last '/' that fits each row.
std::string wrapWords(const std::vector<std::string>& words, const std::string& indent,
                      std::size_t columns = kTerminalColumns,
                      LongWords longWords = LongWords::Whole);

// The layout of every message the kit writes to stderr.  Each line of text
// wider than `columns` is laid out as wrapWords does with
// LongWords::BreakAfterSlash, its rows after the first indented by two
// spaces more than the line itself; a line that fits stays as it is.
// Into buffer, NUL-ended, with nothing a signal handler may not call.
// Returns the length, or 0 when the layout does not fit the buffer.
std::size_t layOutMessage(std::string_view text, char* buffer, std::size_t capacity,
                          std::size_t columns = kTerminalColumns);

// The same layout, as a string.
std::string laidOutMessage(std::string_view text, std::size_t columns = kTerminalColumns);
