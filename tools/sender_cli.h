// The command line of kadrix and peloran: what the two senders read from
// argv and say about it, before the link is brought up (link/session.h).
#pragma once

#include <cstdint>
#include <cstdio>

// The lines of a sender's --help on the settings readLinkSettings
// (link/session.h) reads.
inline constexpr const char* kLinkSettingsHelp =
    "Environment:\n"
    "  ORVO_LINK     the link to use instead: a wire file of orvosim, or a device\n"
    "                such as /dev/parport0\n"
    "  ORVO_TIMEOUT  seconds any wait on the device may last, in plain decimal (30,\n"
    "                2.5); 0 waits for ever\n"
    "                (default 5 s for its first answer, 30 s for every later one)\n"
    "  ORVO_WIRE_OWNER  the user (name or number) whose wire may be used although\n"
    "                it is not this user's; unset, such a wire is refused\n";

// The port text of a sender's command line: the second argument, when
// exactly two are given.
const char* portArgument(int argc, char** argv);

// Opens the file a sender's command line names first, with mode "rb".
// When there is none, or it cannot be opened, prints the three lines of
// that failure, with errorWord and usageName in them, and returns null; a
// cause other than a missing file is named on stderr, for program.
std::FILE* openSenderInput(int argc, char** argv, const char* program, const char* errorWord,
                           const char* usageName);

// Warns on stderr when the size does not fit the 24 bits the device is told.
void warnIfTooLargeToAnnounce(const char* program, const char* what, std::uint32_t size);
