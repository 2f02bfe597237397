#include "wire/ownership.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/diagnosis.h"
#include "common/files.h"

namespace wire {
namespace {

struct flock lockOf(Holder holder, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(holder);
  lock.l_len = 1;
  return lock;
}

std::string heldBy(const std::string& path, pid_t pid) {
  return path + " is in use by another orvosim" +
         (pid > 0 ? " (process " + std::to_string(pid) + ")" : std::string()) +
         ": end it first, or give another path";
}

// Writes the whole of bytes; false with errno set.
bool writeAll(int fd, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool takeHold(int fd, Holder holder, pid_t& holderPid) {
  holderPid = 0;
  struct flock lock = lockOf(holder, F_WRLCK);
  if (fcntl(fd, F_SETLK, &lock) == 0) return true;
  if (errno != EAGAIN && errno != EACCES) return false;
  holderPid = holderOf(fd, holder);
  errno = EAGAIN;
  return false;
}

pid_t holderOf(int fd, Holder holder) {
  struct flock lock = lockOf(holder, F_WRLCK);
  if (fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK) return 0;
  return lock.l_pid;
}

int createHeldWire(const std::string& path, const unsigned char* bytes, std::size_t size,
                   std::string& error) {
  // A wire already there is taken over only once its device's lock is
  // ours: while it is held, no other orvosim can take it too.
  int previous = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (previous >= 0) {
    pid_t holder = 0;
    if (!takeHold(previous, Holder::Device, holder)) {
      error = errno == EAGAIN ? heldBy(path, holder)
                              : systemFailure("cannot lock the wire file", path).line();
      close(previous);
      return -1;
    }
  }
  std::string aside = directoryOf(path) + "/.orvowire.XXXXXX";
  int fd = mkostemp(aside.data(), O_CLOEXEC);
  if (fd < 0) {
    error = systemFailure("cannot create a wire file in", directoryOf(path)).line();
    if (previous >= 0) close(previous);
    return -1;
  }
  pid_t holder = 0;
  // Any user who may reach the directory may attach, as to a new file of theirs.
  mode_t mask = umask(0);
  umask(mask);
  bool made = fchmod(fd, 0666 & ~mask) == 0 && writeAll(fd, bytes, size) &&
              takeHold(fd, Holder::Device, holder);
  if (!made) {
    error = systemFailure("cannot prepare the wire file", aside).line();
  } else if (previous >= 0) {
    made = rename(aside.c_str(), path.c_str()) == 0;
    if (!made) error = systemFailure("cannot create the wire file", path).line();
  } else if (link(aside.c_str(), path.c_str()) != 0) {
    // Another orvosim came first, between the look and the link.
    made = false;
    error = errno == EEXIST ? heldBy(path, 0)
                            : systemFailure("cannot create the wire file", path).line();
  }
  unlink(aside.c_str());  // after a rename, a name that no longer exists
  if (previous >= 0) close(previous);
  if (!made) {
    close(fd);
    return -1;
  }
  return fd;
}

FileId idOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return {};
  return {info.st_dev, info.st_ino};
}

void removeIfSame(const char* path, FileId id) {
  struct stat info {};
  if (lstat(path, &info) == 0 && info.st_dev == id.device && info.st_ino == id.inode) unlink(path);
}

}  // namespace wire
