// What both senders do to bring the link up, and to end on a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/driver.h"

// Exit statuses shared by the senders.
constexpr int EXIT_DONE = 0;
constexpr int EXIT_INPUT_FAILURE = 1;
constexpr int EXIT_LINK_FAILURE = 2;

// How the link is to be had, from the environment: ORVO_LINK names the
// link to use, ORVO_TIMEOUT how long a wait on the device may last.
struct LinkSettings {
  std::string namedLink;
  LinkTimeouts timeouts;
};

// Reads the settings.  False, with the reason on stderr, when one is wrong.
bool readLinkSettings(const char* program, LinkSettings& settings);

// The port text of a sender's command line: the second argument, when
// exactly two are given.
const char* portArgument(int argc, char** argv);

// The three lines for a file that cannot be opened.
void printOpenFailure(const char* errorWord, const char* usageName);

// Warns on stderr when the size does not fit the 24 bits the device is told.
void warnIfTooLargeToAnnounce(const char* program, const char* what, std::uint32_t size);

// Selects the port, prints the port line, opens the port, makes the ending
// signals release the lines, releases them and pauses.  When the port cannot
// be had, says why on stderr and returns null; nothing has gone over the
// link then.
std::unique_ptr<Link> startLink(const char* program, const char* portText,
                                const LinkSettings& settings, unsigned pauseMilliseconds);

// Releases the lines after a wait ran out, says so, and returns the exit status.
int reportLinkFailure(const char* program, const LinkTimeout& failure);

// Releases the lines after a read of the input failed with readErrno, says
// so, and returns the exit status.
int reportReadFailure(const char* program, const char* path, int readErrno);
