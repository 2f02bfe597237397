// Text laid out for an 80-column terminal, broken only between words.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr std::size_t kTerminalColumns = 80;

// The words of `text`, split at its spaces.
std::vector<std::string> wordsOf(const std::string& text);

// The words joined by spaces in rows of at most `columns`, each row ended
// by a newline; the rows after the first begin with `indent`.  A word is
// never split: one longer than a row has a row of its own.
std::string wrapWords(const std::vector<std::string>& words, const std::string& indent,
                      std::size_t columns = kTerminalColumns);

// As wrapWords, for the handler of an ending signal: the words of text (split
// at its spaces) into buffer, with nothing a handler may not call, and a
// newline at the end.  Returns the length written; what does not fit is cut.
std::size_t wrapInBuffer(const char* text, const char* indent, char* buffer, std::size_t capacity,
                         std::size_t columns = kTerminalColumns);
