// The one way the kit writes an output file (movret's image, orvosim's
// save).  It gives what "wb" gives, with two promises more: the name never
// holds a partial output, and nothing but the file itself is changed.
//
// A new name, or a plain regular file of this user's with one link, in a
// directory where a file can be created, gets the output kept aside (an
// unnamed file where the file system offers one, else a named temporary
// file beside it) and put in place only once complete.  Anything else is
// written in place, as "wb" would: a device (never replaced, not even by
// root), a FIFO, /dev/stdout and the file the shell redirected it to, the
// target of a symbolic link, a file with other hard links, another user's
// file.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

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
  // ("image").  With deferInPlace, an output to be written in place is not
  // opened yet, so that it stays as it was until stream() is first called.
  // False with errno set when it cannot be created or written.
  bool open(const char* name, const char* program, const char* what, bool deferInPlace = false);

  bool inPlace() const { return inPlace_; }
  // The file itself, through any symbolic link.
  const std::string& path() const { return path_; }

  // The output as a stream, opened once (unbuffered in place); null with
  // errno set.
  std::FILE* stream();
  // The output is complete: closed and, when kept aside, put in place.
  // False with errno set from the call that failed; nothing is left aside
  // then, and a partial output in place is for discard() to take back.
  bool commit();
  // The output will not be complete: one kept aside is dropped, a partial
  // one in place taken back as far as it can be.  Says what was done, as
  // "the incomplete WHAT [PATH] was removed" and the like.
  std::string discard();

 private:
  bool openAside(bool exists, mode_t mode);
  bool linkOverExisting();

  std::string name_;
  std::string program_;
  std::string path_;
  std::string what_;
  bool inPlace_ = false;
  bool committed_ = false;
  // Kept aside, unnamed (unnamedFd_) or named (named_).
  int unnamedFd_ = -1;
  bool targetExisted_ = false;
  TempFile named_;
  // In place.
  std::FILE* stream_ = nullptr;
  int ownFd_ = -1;  // a descriptor of its own, for a signal handler to empty the file
  bool regular_ = false;
  bool otherLinks_ = false;
  bool otherName_ = false;  // reached through /dev/stdout, /proc/self/fd/N and the like
  std::string saying_;      // what a signal handler says, made beforehand
  int signalSlot_ = -1;
};
