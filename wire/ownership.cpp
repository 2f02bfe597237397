#include "wire/ownership.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "common/signals.h"
#include "common/temp_file.h"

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

std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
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

std::string userName(uid_t uid) {
  if (const passwd* user = getpwuid(uid); user != nullptr) return user->pw_name;
  return "user " + std::to_string(uid);
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The wire at path whose device is gone, held as its device now; an empty
// descriptor and no error when there is none.  The lock is on the file
// that was opened: it counts only if the path still names that file once
// the lock is ours, since another orvosim may have taken the wire over and
// renamed a wire of its own over it in between.
UniqueFd holdStaleWire(const std::string& path, std::string& error,
                       const std::function<void()>& beforeLock) {
  for (;;) {
    UniqueFd previous(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!previous) {
      if (errno == EACCES || errno == EPERM) {
        struct stat info {};
        uid_t owner = lstat(path.c_str(), &info) == 0 ? info.st_uid : 0;
        error = path + " is a wire of " + userName(owner) +
                "'s, which this user may not take over: give another path, or have " +
                userName(owner) + " remove it";
      } else if (errno != ENOENT) {
        error = systemError("cannot open the wire file", path);
      }
      return previous;
    }
    if (beforeLock) beforeLock();
    pid_t holder = 0;
    if (!takeHold(previous.get(), Holder::Device, holder)) {
      error =
          errno == EAGAIN ? heldBy(path, holder) : systemError("cannot lock the wire file", path);
      return UniqueFd();
    }
    struct stat locked {
    }, named{};
    if (fstat(previous.get(), &locked) == 0 && lstat(path.c_str(), &named) == 0 &&
        sameFile(locked, named))
      return previous;
    // Replaced (or removed) since it was opened: look again.
  }
}

}  // namespace

UniqueFd createHeldWire(const std::string& path, const unsigned char* bytes, std::size_t size,
                        std::string& error, const std::function<void()>& beforeLock) {
  // A wire already there is taken over only once its device's lock is
  // ours: while it is held, no other orvosim can take it too.
  UniqueFd previous = holdStaleWire(path, error, beforeLock);
  if (!error.empty()) return UniqueFd();
  std::string dir = directoryOf(path);
  sweepLeftovers(dir, "orvowire");
  std::string aside = asideName(dir, "orvowire", "XXXXXX");
  // Named for a moment only: the name goes before an ending signal is let in.
  EndingSignalsHeld held;
  // Made for this user only (mkostemp's 0600, whatever the umask): another
  // user could otherwise read every transfer, or hold its lock.
  UniqueFd fd(mkostemp(aside.data(), O_CLOEXEC));
  if (!fd) {
    error =
        systemError("cannot create a wire file in", dir) + ": give a path in a directory of yours";
    return fd;
  }
  pid_t holder = 0;
  bool made = writeAll(fd.get(), bytes, size) && takeHold(fd.get(), Holder::Device, holder);
  if (!made) {
    error = systemError("cannot prepare a wire file in", dir);
  } else if (previous) {
    made = rename(aside.c_str(), path.c_str()) == 0;
    if (!made) error = systemError("cannot create the wire file", path);
  } else if (link(aside.c_str(), path.c_str()) != 0) {
    // Another orvosim came first, between the look and the link.
    made = false;
    error = errno == EEXIST ? heldBy(path, 0) : systemError("cannot create the wire file", path);
  }
  unlink(aside.c_str());  // after a rename, a name that no longer exists
  if (!made) fd.reset();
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
