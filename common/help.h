// --help and --version, answered the same way by every program of the kit.
#pragma once

#include <optional>

// The lines of every --help on --help and --version themselves.
inline constexpr const char* kHelpAndVersionHelp =
    "  --help     print this help and end\n"
    "  --version  print the version, the copyright and the licence, and end\n";

// When the command line is exactly `program --help` or `program --version`,
// prints the help text, or the program's name and the kit's version with
// the copyright and the licence, on stdout and returns the exit status, 0
// (withStandardOutputChecked makes it 1 when stdout cannot be written).
// Otherwise returns nothing and the program goes on as usual: a file really
// named --help is reached as ./--help.
std::optional<int> answerHelpOrVersion(int argc, char** argv, const char* program,
                                       const char* help);

// fflush(stdout), the way every flush of the kit's programs goes: the errno
// of a write that fails there is kept for withStandardOutputChecked, which
// runs when later calls have long replaced it.
void flushStandardOutput();

// What every program returns from main: its status once stdout is flushed.
// A write there that failed (a full disk, a closed stdout) is said once on
// stderr and makes a success a failure, status 1; a worse status stays.
int withStandardOutputChecked(const char* program, int status);
