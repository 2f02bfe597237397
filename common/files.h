// Files as the programs open and measure them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Opens path for reading with mode "rb"; a directory, or anything else that
// cannot be read as a file, counts as a file that cannot be opened: null,
// with errno set (EISDIR for a directory).  A FIFO is opened without
// waiting for a writer.
std::FILE* openInputFile(const char* path);

// The programs' own lines for an input that cannot be opened say only "file
// not found": this names the cause on stderr, unless it is just that.
void sayWhyNotOpened(const char* program, const char* path, int failure);

// Why the bytes the stream holds cannot be known before it is read: it is a
// character device, a FIFO or a socket, or it holds other than the size it
// reports, as the files under /proc and /sys do.  Null when they can.  The
// position is left where it was.
const char* unknownSizeReason(std::FILE* stream);

// Says on stderr, for program, why path cannot be taken when its size
// cannot be known before it is read; false when it can.
bool refuseUnsizedInput(const char* program, const char* path, std::FILE* stream);

// The length of the file in bytes; the position is left where it was.  -1
// when the position cannot be taken or set, or the length does not fit.
std::int32_t fsize(std::FILE* stream);

// The directory a path names a file in: "." for a bare name.
std::string directoryOf(const std::string& path);

// Opens /dev/null on any of the standard streams that the program was
// started without, so that no file it opens later takes their number: a
// port opened as descriptor 1 would get the program's output down the cable.
void openMissingStandardStreams();

// Writes all of bytes to fd, however the system splits it: at offset `at`,
// or at its position when `at` is negative.  False with errno set when a
// write fails (ENOSPC for one that writes nothing).
bool writeAll(int fd, const void* bytes, std::size_t size, off_t at = -1);
