// The line that says which link ORVO_LINK names, as the senders lay it out.
#pragma once

#include <string>

// `err` with its rows joined back into lines (joinedRows), among them the
// line that says which link ORVO_LINK names ("PROGRAM: ORVO_LINK: the
// virtual link WIRE, not the port 0x378").  The test fails where a row is
// wider than 80 columns, or where that line breaks inside `wire`.
std::string joinedNamedLink(const std::string& err, const std::string& wire);
