#include "common/wrap.h"

#include <algorithm>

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

// Where the rows go: a string, or a fixed buffer that a signal handler may
// fill.
struct StringSink {
  std::string& text;
  std::size_t size() const { return text.size(); }
  void add(std::string_view more) { text += more; }
};

struct FixedSink {
  FixedText& text;
  bool& cut;  // something did not fit
  std::size_t size() const { return text.length; }
  void add(std::string_view more) {
    cut = cut || text.length + more.size() >= text.capacity;
    text.add(more.data(), more.size());
  }
};

// Enough for the indent of any line a message holds.
constexpr std::string_view kSpaces =
    "                                                                                ";

// The rows laid out so far, and where the last one stands.  A word goes
// after `gap` spaces, as many as stood before it in the line.
template <class Sink>
struct Rows {
  Sink out;
  std::string_view indent;
  std::size_t columns;
  std::size_t rowStart;
  bool rowEmpty = true;

  // The columns the row would have taken with the gap before what comes.
  std::size_t used(std::size_t gap) const { return out.size() - rowStart + (rowEmpty ? 0 : gap); }
  void newRow() {
    out.add("\n");
    rowStart = out.size();
    out.add(indent);
    rowEmpty = true;
  }
  void place(std::string_view word, std::size_t gap) {
    if (!rowEmpty) out.add(kSpaces.substr(0, gap));
    out.add(word);
    rowEmpty = false;
  }
};

// A path wider than a whole row: as much of it as fits, to a '/', on each
// row; what is left, to be placed as a word.
template <class Sink>
std::string_view breakPath(Rows<Sink>& rows, std::string_view rest, std::size_t gap) {
  while (rows.used(gap) + rest.size() > rows.columns) {
    std::size_t used = rows.used(gap);
    std::size_t room = rows.columns > used ? rows.columns - used : 0;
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
    rows.place(rest.substr(0, slash + 1), gap);
    rest.remove_prefix(slash + 1);
    rows.newRow();
  }
  return rest;
}

template <class Sink>
void placeWord(Rows<Sink>& rows, std::string_view word, LongWords longWords, std::size_t gap = 1) {
  if (longWords == LongWords::BreakAfterSlash && rows.indent.size() + word.size() > rows.columns &&
      word.find('/') != std::string_view::npos)
    word = breakPath(rows, word, gap);
  else if (!rows.rowEmpty && rows.used(gap) + word.size() > rows.columns)
    rows.newRow();
  rows.place(word, gap);
}

// One line of a message, without its newline.
template <class Sink>
void layOutLine(Sink out, std::string_view line, std::size_t columns) {
  std::size_t lead = line.find_first_not_of(' ');
  if (line.size() <= columns || lead == std::string_view::npos) {
    out.add(line);
    return;
  }
  std::string_view indent = kSpaces.substr(0, lead + 2);
  Rows<Sink> rows{out, indent, columns, out.size()};
  out.add(line.substr(0, lead));
  // Spaces between words stay as they are, but where a row ends.
  for (std::size_t at = lead; at < line.size();) {
    std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    std::size_t end = std::min(line.find(' ', start), line.size());
    std::size_t gap = std::min(start - at, kSpaces.size());
    placeWord(rows, line.substr(start, end - start), LongWords::BreakAfterSlash, gap);
    at = end;
  }
}

template <class Sink>
void layOutLines(Sink out, std::string_view text, std::size_t columns) {
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    layOutLine(out, text.substr(at, end - at), columns);
    if (end < text.size()) out.add("\n");
    at = end + 1;
  }
}

}  // namespace

std::string wrapWords(const std::vector<std::string>& words, const std::string& indent,
                      std::size_t columns, LongWords longWords) {
  std::string out;
  Rows<StringSink> rows{{out}, indent, columns, 0};
  for (const std::string& word : words) placeWord(rows, word, longWords);
  return out + '\n';
}

std::size_t layOutMessage(std::string_view text, char* buffer, std::size_t capacity,
                          std::size_t columns) {
  if (capacity == 0) return 0;
  buffer[0] = '\0';
  FixedText out{buffer, capacity};
  bool cut = false;
  layOutLines(FixedSink{out, cut}, text, columns);
  return cut ? 0 : out.length;
}

std::string laidOutMessage(std::string_view text, std::size_t columns) {
  std::string out;
  layOutLines(StringSink{out}, text, columns);
  return out;
}
