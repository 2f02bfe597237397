// What both senders do to bring the link up, and to end on a failure.
#pragma once

#include "link/driver.h"

// Exit statuses shared by the senders.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_INPUT_FAILURE = 1;
constexpr int EXIT_LINK_FAILURE = 2;

// The three lines for a file that cannot be opened.
void printOpenFailure(const char* errorWord, const char* usageName);

// Selects the port (the second argument counts only when exactly two are
// given), prints the port line, opens the port, makes SIGINT and SIGTERM
// release the lines, releases them and pauses.  When the port or a setting
// cannot be had, says why on stderr and returns false; nothing has gone over
// the link then.
bool startLink(const char* program, int argc, char** argv, unsigned pauseMilliseconds);

// Releases the lines after a wait ran out, says so, and returns the exit status.
int reportLinkFailure(const char* program, const LinkTimeout& failure);

// Releases the lines after a read of the input failed, says so, and returns
// the exit status.
int reportReadFailure(const char* program, const char* path);
