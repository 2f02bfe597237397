/*
 * Makes a file under a temporary name beside its target and arms its removal for ending signals;
 * commit renames it into place, and remove unlinks it. While path_ is not empty there is a file to
 * clean up, and both ways out clear it. The process ID in each name lets sweepLeftovers tell whose
 * maker is gone.
 */
#include "common/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "common/signals.h"

TempFile::~TempFile() {
  int kept = errno;
  remove();
  errno = kept;
}

void TempFile::removeFromHandler(std::intptr_t self) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  unlink(reinterpret_cast<const TempFile*>(self)->path_.c_str());
}

bool TempFile::create(const std::string& target, const char* stem) {
  remove();
  std::string pattern = asideName(directoryOf(target), stem, "XXXXXX");
  // No ending signal may come between the file's making and its clean-up.
  EndingSignalsHeld held;
  // mkostemp writes the chosen letters over the X's in pattern, which is the real name from here
  // on.
  UniqueFd fd(mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return false;
  // mkostemp creates the file for its owner alone, so the usual mode is set afterwards.
  if (fchmod(fd.get(), newFileMode()) != 0) {
    unlink(pattern.c_str());
    return false;
  }
  fd_ = fd.release();
  path_ = pattern;
  target_ = target;
  signalSlot_ = armOnSignals(removeFromHandler, reinterpret_cast<std::intptr_t>(this));
  return true;
}

std::FILE* TempFile::stream() {
  // The stream takes the descriptor over: fclose closes both, which is why close() calls only one
  // of the two closes.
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
  // Closing comes first, so that a failed flush leaves the old target untouched.
  if (!close() || std::rename(path_.c_str(), target_.c_str()) != 0) {
    int failure = errno;
    remove();
    errno = failure;
    return false;
  }
  // Disarmed only after the rename: a signal before it still removes the file, and one just after
  // it finds nothing under the old name.
  disarmOnSignals(signalSlot_);
  signalSlot_ = -1;
  path_.clear();
  return true;
}

void TempFile::remove() {
  close();
  // Disarmed first: the handler reads path_.
  disarmOnSignals(signalSlot_);
  signalSlot_ = -1;
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

std::string asideName(const std::string& dir, const char* program, const std::string& suffix) {
  return dir + "/." + program + "." + std::to_string(getpid()) + "." + suffix;
}

namespace {

// The process that the aside name entry of program was given to; 0 when
// the name is not of that shape.
pid_t ownerProcess(const char* entry, const std::string& prefix) {
  if (std::strncmp(entry, prefix.c_str(), prefix.size()) != 0) return 0;
  const char* digits = entry + prefix.size();
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(digits, &end, 10);
  // With the prefix ".tool.", ".tool.123.aB3" gives 123, while ".tool.123." and ".tool.x.aB3" give
  // 0.
  if (end == digits || *end != '.' || end[1] == '\0' || errno != 0 || pid <= 0) return 0;
  // strtol also takes leading blanks, a sign or zeros, which asideName never writes.
  if (*digits < '1' || *digits > '9') return 0;
  return static_cast<pid_t>(pid);
}

// Signal 0 only asks whether the process exists; EPERM means that it does, under another user.
bool processGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void sweepLeftovers(const std::string& dir, const char* program) {
  int kept = errno;
  DIR* entries = opendir(dir.c_str());
  if (entries == nullptr) {
    errno = kept;
    return;
  }
  std::string prefix = std::string(".") + program + ".";
  while (const dirent* entry = readdir(entries)) {
    pid_t pid = ownerProcess(entry->d_name, prefix);
    if (pid == 0 || pid == getpid()) continue;
    struct stat info {};
    if (fstatat(dirfd(entries), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid() || !processGone(pid)) continue;
    unlinkat(dirfd(entries), entry->d_name, 0);
  }
  closedir(entries);
  errno = kept;
}

std::string scratchFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
}

UniqueFd openScratch(const char* program) {
  std::string dir = scratchFolder();
  UniqueFd fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // These three errors can mean that O_TMPFILE is not supported here; any other is returned to the
  // caller as it is.
  if (fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a name for as long as it takes to
  // remove it, with no ending signal in between.
  std::string pattern = asideName(dir, program, "XXXXXX");
  EndingSignalsHeld held;
  fd.reset(mkostemp(pattern.data(), O_CLOEXEC));
  if (fd) unlink(pattern.c_str());
  return fd;
}
