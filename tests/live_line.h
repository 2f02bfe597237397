// The live line as a terminal receives it, taken apart for the tests.
#pragma once

#include <string>
#include <vector>

// The texts drawn, in order: each drawing runs from a carriage return, or
// the move past the figure's columns, to the clearing of the row's end.
inline std::vector<std::string> drawingsIn(const std::string& text) {
  std::vector<std::string> drawings;
  for (std::size_t at = 0, end; (end = text.find("\033[K", at)) != std::string::npos;
       at = end + 3) {
    std::size_t start = text.rfind('\r', end);
    std::size_t past = text.rfind("\033[7C", end);
    std::size_t from = start == std::string::npos ? 0 : start + 1;
    if (past != std::string::npos && past + 4 > from) from = past + 4;
    if (from >= at && from < end) drawings.push_back(text.substr(from, end - from));
  }
  return drawings;
}
