#include "common/wrap.h"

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
