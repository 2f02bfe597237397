#include "tests/named_link.h"

#include <gtest/gtest.h>

#include "tests/joined_rows.h"

std::string joinedNamedLink(const std::string& err, const std::string& wire) {
  bool wireWhole = false;
  for (std::size_t row = 0; row < err.size();) {
    std::size_t end = err.find('\n', row);
    if (end == std::string::npos) end = err.size();
    wireWhole = wireWhole || err.substr(row, end - row).find(wire) != std::string::npos;
    row = end + 1;
  }
  EXPECT_TRUE(wireWhole) << "the named-link line breaks inside " << wire << ":\n" << err;
  return joinedRows(err);
}
