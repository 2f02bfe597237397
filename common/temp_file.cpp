#include "common/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files.h"
#include "common/signals.h"

namespace {

// A signal slot carries its context as an integer.
void removeFromHandler(std::intptr_t path) {
  unlink(reinterpret_cast<const char*>(path));  // NOLINT(performance-no-int-to-ptr)
}

// The mode "wb" gives a new file; mkostemp makes its files for this user only.
mode_t newFileMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

TempFile::~TempFile() {
  int kept = errno;
  remove();
  errno = kept;
}

bool TempFile::create(const std::string& target, const char* stem) {
  remove();
  std::string pattern = directoryOf(target) + "/." + stem + ".XXXXXX";
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return false;
  if (fchmod(fd, newFileMode()) != 0) {
    int failure = errno;
    unlink(pattern.c_str());
    ::close(fd);
    errno = failure;
    return false;
  }
  fd_ = fd;
  path_ = pattern;
  target_ = target;
  signalSlot_ = armOnSignals(removeFromHandler, reinterpret_cast<std::intptr_t>(path_.c_str()));
  return true;
}

std::FILE* TempFile::stream() {
  if (stream_ == nullptr && fd_ >= 0) stream_ = fdopen(fd_, "wb");
  return stream_;
}

bool TempFile::close() {
  bool closed = true;
  int failure = 0;
  if (stream_ != nullptr) {
    if (std::fclose(stream_) != 0) {
      closed = false;
      failure = errno;
    }
  } else if (fd_ >= 0 && ::close(fd_) != 0) {
    closed = false;
    failure = errno;
  }
  stream_ = nullptr;
  fd_ = -1;
  if (!closed) errno = failure;
  return closed;
}

bool TempFile::commit() {
  if (path_.empty()) {
    errno = EBADF;
    return false;
  }
  if (!close() || std::rename(path_.c_str(), target_.c_str()) != 0) {
    int failure = errno;
    remove();
    errno = failure;
    return false;
  }
  disarmOnSignals(signalSlot_);
  signalSlot_ = -1;
  path_.clear();
  return true;
}

void TempFile::remove() {
  close();
  if (!path_.empty()) unlink(path_.c_str());
  disarmOnSignals(signalSlot_);
  signalSlot_ = -1;
  path_.clear();
}
