// A terminal's settings, for the tests that a port is left as it was found.
#pragma once

#include <string>

// All that TCGETS2 gives, as text that shows a difference field by field;
// what failed when they cannot be read.
std::string terminalSettings(const std::string& path);
// Sets the terminal as a user's own may be (line by line, with its signal
// keys and output processing, at 9600 baud, but without echo, so that a
// bridge's bytes are not sent back to it), and returns them as
// terminalSettings does.
std::string makeUsersTerminal(const std::string& path);
