// Writing a file beside its target under a temporary name, so that the
// target only ever holds a complete file: it is renamed into place by
// commit(), and removed on every other way out, a signal that ends the
// program included.
#pragma once

#include <cstdio>
#include <string>

class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates an empty file named ".<stem>.XXXXXX" in the directory of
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

  std::string path_;
  std::string target_;
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  int signalSlot_ = -1;
};
