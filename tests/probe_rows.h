// orvoprobe's rows as the tests read them.
#pragma once

#include <string>

// What the probe said, its folds undone: the words count, not the breaks.
// A path broken after a '/' runs on without a space.
inline std::string unfolded(const std::string& out) {
  std::string words;
  for (std::size_t k = 0; k < out.size(); ++k) {
    char ch = out[k];
    if (ch != ' ' && ch != '\n') {
      words += ch;
    } else if (ch == '\n' && !words.empty() && words.back() == '/') {
      while (k + 1 < out.size() && out[k + 1] == ' ') ++k;
    } else if (!words.empty() && words.back() != ' ') {
      words += ' ';
    }
  }
  return words;
}
