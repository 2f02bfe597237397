// The one way the kit writes an output file (movret's image, orvosim's
// save).  It gives what "wb" gives, with two promises more: the name never
// holds a partial output, and nothing but the file itself is changed.
//
// A new name, or a plain regular file of this user's with one link, in a
// directory where a file can be created, gets the output kept aside (an
// unnamed file where the file system offers one, else a named temporary
// file beside it) and put in place only once complete.
//
// Anything else is written in place, as "wb" would: a device (never
// replaced, not even by root), a FIFO, /dev/stdout and the file the shell
// redirected it to, the target of a symbolic link, a file with other hard
// links, another user's file.  A regular file in place is never emptied
// first: the output waits in a scratch file of $TMPDIR until complete, the
// space it needs is then secured in the file, and only then is the file
// overwritten, with the ending signals held.  A failure up to that point
// leaves the earlier file as it was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/owned.h"
#include "common/temp_file.h"

// Whether an output kept aside may be an unnamed file where the file system
// offers one (it may unless this said otherwise): false takes the named
// temporary file that a file system without one gets, for the tests of it.
void allowUnnamedOutputs(bool allowed);

class OutputFile {
 public:
  OutputFile() = default;
  // What was not committed is discarded.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prepares the output at name for program, whose messages call it what
  // ("image").  With deferInPlace, a device or a FIFO is written only on
  // commit, like a regular file in place, rather than as the output comes.
  // False with errno set when it cannot be created or written.
  bool open(const char* name, const char* program, const char* what, bool deferInPlace = false);

  bool inPlace() const { return way_ != Way::Aside; }
  // The file itself, through any symbolic link.
  const std::string& path() const { return path_; }
  // Where the output waits before it goes in place, for a message about a
  // write that failed there; empty when it goes straight to the output.
  const std::string& scratchDirectory() const { return scratchDirectory_; }

  // The output as a stream, made by open(); null when open() failed.
  std::FILE* stream() const { return stream_; }
  // The output is complete: closed and, when kept aside, put in place.
  // False with errno set from the call that failed; discard() then says
  // what became of the file.
  bool commit();
  // The output will not be complete: one kept aside is dropped, one in a
  // scratch file too.  Says what became of the file, as "the earlier WHAT
  // PATH is as it was" and the like.
  std::string discard();

 private:
  enum class Way { Aside, Scratch, Direct };
  // What a write in place did to the file, for discard() to say.
  enum class Left { Untouched, Created, PartlyOverwritten, NotAFile, NoReader };

  bool openAside(bool exists, const struct stat& existing);
  bool openScratchOutput();
  bool openDirect();
  bool linkOverExisting();
  bool commitAside();
  bool commitScratch();
  bool writeScratchTo(int target, bool regular);
  static void sayOnSignal(std::intptr_t self);

  std::string name_;
  std::string program_;
  std::string path_;
  std::string what_;
  Way way_ = Way::Aside;
  bool committed_ = false;
  bool targetExisted_ = false;
  std::FILE* stream_ = nullptr;
  // Kept aside, unnamed (unnamed_) or named (named_).
  UniqueFd unnamed_;
  TempFile named_;
  // In place, by way of a scratch file.
  UniqueFd scratch_;
  std::string scratchDirectory_;
  Left left_ = Left::Untouched;
  // In place as the output comes: what a signal handler says, made beforehand.
  std::string saying_;
  int signalSlot_ = -1;
};
