// Writing a file beside its target under a temporary name, so that the
// target only ever holds a complete file: it is renamed into place by
// commit(), and removed on every other way out, a signal that ends the
// program included.  What SIGKILL leaves is swept by the next run.
#pragma once

#include <cstdio>
#include <string>

#include "common/owned.h"

class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates an empty file named ".<stem>.<PID>.XXXXXX" in the directory of
  // target, with the mode of a new file (0666 less the umask).  False with
  // errno set when it cannot be created.
  bool create(const std::string& target, const char* stem);

  int fd() const { return fd_; }
  // The file as a buffered stream for writing, made once; null with errno
  // set when it cannot be had.
  std::FILE* stream();
  // Flushes and closes the file; false with errno set from the call that
  // failed.  The file stays in place until commit() or the end.
  bool close();
  // Closes the file if it is open and renames it to the target; false with
  // errno set from the call that failed, and the file is then removed.
  bool commit();

  // Closes and removes the file; nothing is committed.
  void discard() { remove(); }

  const std::string& path() const { return path_; }

 private:
  void remove();
  static void removeFromHandler(std::intptr_t self);

  std::string path_;
  std::string target_;
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  int signalSlot_ = -1;
};

// The name ".<program>.<PID>.<suffix>" in dir: the one shape of the names a
// program gives what it keeps beside a file for a moment, so that the next
// run can tell whose they are.
std::string asideName(const std::string& dir, const char* program, const std::string& suffix);

// Removes from dir the names asideName gave, for program, to processes of
// this user's that are gone: what a SIGKILL left.  A name of a live process,
// of another user's, or that is not a regular file, stays.
void sweepLeftovers(const std::string& dir, const char* program);

// Where scratch files go: $TMPDIR, or /tmp.
std::string scratchFolder();

// An unnamed file for reading and writing in scratchFolder(), which
// nothing outlives; an empty descriptor with errno set when none can be had.
UniqueFd openScratch(const char* program);
