// Files as the programs open and measure them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Opens path for reading with mode "rb"; a directory, or anything else that
// cannot be read as a file, counts as a file that cannot be opened: null.
std::FILE* openInputFile(const char* path);

// The length of the file in bytes; the position is left where it was.  -1
// when the position cannot be taken or set, or the length does not fit.
std::int32_t fsize(std::FILE* stream);

// The directory a path names a file in: "." for a bare name.
std::string directoryOf(const std::string& path);
