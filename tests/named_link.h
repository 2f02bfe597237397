// The line that says which link ORVO_LINK names, as the senders lay it out.
#pragma once

#include <string>

// `err` with the rows of the line that says which link ORVO_LINK names
// ("PROGRAM: ORVO_LINK: the virtual link WIRE, not the port 0x378") joined
// back into one.  The test fails where that line breaks inside `wire`, or
// has a row wider than 80 columns other than `wire` alone on its row.
std::string joinedNamedLink(const std::string& err, const std::string& wire);
