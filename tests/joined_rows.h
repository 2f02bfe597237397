// Messages on stderr as the kit lays them out, read back: a line wider than
// 80 columns comes as rows, those after the first indented by two spaces
// more than the line (common/wrap.h, layOutMessage).
#pragma once

#include <string>

// `err` with every row that continues a line joined back onto it, so that
// a test can match a message whatever its width: a row indented by two or
// more spaces continues the row above, after a space, or right after it
// when that row ends inside a path with a '/'.  The test fails where a row
// is wider than 80 columns, but for a single word with no '/' to break at.
std::string joinedRows(const std::string& err);
