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
  std::string joined = joinedRows(err);
  // A name too long for a row is broken after a '/', as any path is.
  if (wire.size() + 2 > 80) wireWhole = joined.find(wire) != std::string::npos;
  EXPECT_TRUE(wireWhole) << "the named-link line breaks inside " << wire << ":\n" << err;
  return joined;
}
