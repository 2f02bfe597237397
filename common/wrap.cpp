#include "common/wrap.h"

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

std::string wrapWords(const std::vector<std::string>& words, const std::string& indent,
                      std::size_t columns) {
  std::string out;
  std::size_t rowStart = 0;
  bool rowEmpty = true;
  for (const std::string& word : words) {
    if (!rowEmpty && out.size() - rowStart + 1 + word.size() > columns) {
      out += '\n';
      rowStart = out.size();
      out += indent;
      rowEmpty = true;
    }
    if (!rowEmpty) out += ' ';
    out += word;
    rowEmpty = false;
  }
  return out + '\n';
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
