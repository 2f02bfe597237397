#include "tests/joined_rows.h"

#include <gtest/gtest.h>

namespace {

// Within 80 columns, or a single word with no '/' to break it at.
bool fits(const std::string& row) {
  if (row.size() <= 80) return true;
  std::size_t word = row.find_first_not_of(' ');
  return row.find(' ', word) == std::string::npos && row.find('/', word) >= row.size() - 1;
}

}  // namespace

std::string joinedRows(const std::string& err) {
  std::string joined;
  bool rowAbove = false;  // a row with text on it is above
  for (std::size_t at = 0; at < err.size();) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    std::string row = err.substr(at, end - at);
    EXPECT_TRUE(fits(row)) << "a row on stderr is too wide: " << row << "\nin:\n" << err;
    if (rowAbove && row.rfind("  ", 0) == 0) {
      joined.pop_back();  // the newline of the row above
      row.erase(0, row.find_first_not_of(' '));
      if (joined.back() != '/') joined += ' ';
    }
    joined += row;
    if (end < err.size()) joined += '\n';
    rowAbove = !row.empty();
    at = end + 1;
  }
  return joined;
}
