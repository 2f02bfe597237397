#include "common/wrap.h"

#include <string_view>

#include "common/fixed_text.h"

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

namespace {

// The rows laid out so far, and where the last one stands.
struct Rows {
  const std::string& indent;
  std::size_t columns;
  std::string out;
  std::size_t rowStart = 0;
  bool rowEmpty = true;

  // The columns the row would have taken with a space before what comes.
  std::size_t used() const { return out.size() - rowStart + (rowEmpty ? 0 : 1); }
  void newRow() {
    out += '\n';
    rowStart = out.size();
    out += indent;
    rowEmpty = true;
  }
  void place(std::string_view word) {
    if (!rowEmpty) out += ' ';
    out += word;
    rowEmpty = false;
  }
};

// A path wider than a whole row: as much of it as fits, to a '/', on each
// row; what is left, to be placed as a word.
std::string_view breakPath(Rows& rows, std::string_view rest) {
  while (rows.used() + rest.size() > rows.columns) {
    std::size_t room = rows.columns > rows.used() ? rows.columns - rows.used() : 0;
    // Late in a row, the path starts on the next, to be read in fewer
    // pieces.
    if (!rows.rowEmpty && room * 3 < rows.columns * 2) {
      rows.newRow();
      continue;
    }
    std::size_t slash = room == 0 ? std::string_view::npos : rest.rfind('/', room - 1);
    if (slash == std::string_view::npos || slash == 0) {
      if (rows.rowEmpty) break;  // no '/' to break at: the rest stands whole
      rows.newRow();
      continue;
    }
    rows.place(rest.substr(0, slash + 1));
    rest.remove_prefix(slash + 1);
    rows.newRow();
  }
  return rest;
}

}  // namespace

std::string wrapWords(const std::vector<std::string>& words, const std::string& indent,
                      std::size_t columns, LongWords longWords) {
  Rows rows{indent, columns, {}};
  for (const std::string& word : words) {
    std::string_view rest = word;
    if (longWords == LongWords::BreakAfterSlash && indent.size() + rest.size() > columns &&
        rest.find('/') != std::string_view::npos)
      rest = breakPath(rows, rest);
    else if (!rows.rowEmpty && rows.used() + rest.size() > columns)
      rows.newRow();
    rows.place(rest);
  }
  return rows.out + '\n';
}

std::size_t wrapInBuffer(const char* text, const char* indent, char* buffer, std::size_t capacity,
                         std::size_t columns) {
  if (capacity == 0) return 0;
  buffer[0] = '\0';
  FixedText out{buffer, capacity};
  std::size_t indentSize = 0;
  while (indent[indentSize] != '\0') ++indentSize;
  std::size_t column = 0;
  bool rowEmpty = true;
  for (const char* at = text; *at != '\0';) {
    if (*at == ' ') {
      ++at;
      continue;
    }
    std::size_t size = 0;
    while (at[size] != '\0' && at[size] != ' ') ++size;
    if (!rowEmpty && column + 1 + size > columns) {
      out.add("\n");
      out.add(indent);
      column = indentSize;
      rowEmpty = true;
    }
    if (!rowEmpty) {
      out.add(" ");
      ++column;
    }
    out.add(at, size);
    column += size;
    rowEmpty = false;
    at += size;
  }
  out.add("\n");
  return out.length;
}
