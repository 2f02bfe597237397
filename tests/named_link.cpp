#include "tests/named_link.h"

#include <gtest/gtest.h>

std::string joinedNamedLink(const std::string& err, const std::string& wire) {
  std::size_t start = err.find(": ORVO_LINK: ");
  if (start == std::string::npos) return err;
  start = err.rfind('\n', start) == std::string::npos ? 0 : err.rfind('\n', start) + 1;
  std::string joined = err.substr(0, start);
  bool wireWhole = false;
  for (std::size_t row = start;;) {
    std::size_t end = err.find('\n', row);
    if (end == std::string::npos) end = err.size();
    std::string text = err.substr(row, end - row);
    const std::size_t width = (row == start ? 0 : 2) + text.size();
    // The name is never broken, so a name too long for a row has one of its own.
    const bool wireAlone =
        text.compare(0, wire.size(), wire) == 0 && text.size() <= wire.size() + 1;
    EXPECT_TRUE(width <= 80 || wireAlone) << "a row of the named-link line is too wide: " << text;
    wireWhole = wireWhole || text.find(wire) != std::string::npos;
    joined += text;
    row = end + 1;
    if (row >= err.size() || err.compare(row, 2, "  ") != 0) {
      joined += err.substr(end);
      break;
    }
    joined += ' ';
    row += 2;
  }
  EXPECT_TRUE(wireWhole) << "the named-link line breaks inside " << wire << ":\n" << err;
  return joined;
}
