#include "common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "common/poll.h"
#include "common/say.h"
#include "common/signals.h"

namespace {

// How long a save waits for a process to read the FIFO it names.
constexpr double kFifoReaderSeconds = 10;

// The file a name stands for: a symbolic link is written through, not replaced.
std::string resolved(const std::string& name) {
  char* real = realpath(name.c_str(), nullptr);
  if (real == nullptr) return name;
  std::string path = real;
  std::free(real);
  return path;
}

bool sameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool isStandardStream(const struct stat& file) {
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat open {};
    if (fstat(stream, &open) == 0 && sameInode(open, file)) return true;
  }
  return false;
}

// A rename over the output gives what "wb" gives only for a name where no
// file is yet, or for a regular file of this user's with no other link:
// a device, a FIFO, a file with other links or another owner would each be
// replaced by a new file of this user's, and the file one of the standard
// streams is on would keep them on the old one.  A dangling symbolic link
// is created through, in place, as "wb" does.
bool replaceableByRename(const std::string& path, struct stat& existing, bool& exists) {
  exists = stat(path.c_str(), &existing) == 0;
  if (!exists) {
    struct stat name {};
    return lstat(path.c_str(), &name) != 0;
  }
  if (isStandardStream(existing)) return false;
  return S_ISREG(existing.st_mode) && existing.st_nlink == 1 && existing.st_uid == geteuid();
}

// "wb" would refuse an output it may not write, or a name it cannot create
// (an empty one, one too long): so must the output kept aside, or it would
// be written whole and then fail to take its place.
bool writableAsWb(const std::string& path, bool exists) {
  if (exists) {
    int probe = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return false;
    close(probe);
    return true;
  }
  // The probe never outlives this step, whatever signal comes.
  EndingSignalsHeld held;
  int probe = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (probe < 0) return false;
  close(probe);
  unlink(path.c_str());
  return true;
}

// The directory a dangling symbolic link makes its file in, as "wb" would
// through it.
std::string danglingTargetDirectory(const std::string& link) {
  char target[4096];
  ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return directoryOf(link);
  std::string path(target, static_cast<std::size_t>(length));
  if (path[0] != '/') path = directoryOf(link) + "/" + path;
  return directoryOf(path);
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives an unnamed file the name path; fails with EEXIST when one is there.
// Through the descriptor itself first, which spares the look-up of this
// process's folder under /proc, where the kernel allows it (to root, and on
// recent kernels to the process that made the file); elsewhere it fails at
// once with ENOENT.
bool linkUnnamed(int fd, const std::string& path) {
  if (linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  return linkat(AT_FDCWD, descriptorPath(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) ==
         0;
}

bool unnamedAllowed = true;

// A stream of its own over fd, which stays open for the caller.
std::FILE* streamOver(int fd, const char* mode) {
  UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return nullptr;
  std::FILE* stream = fdopen(copy.get(), mode);
  if (stream != nullptr) copy.release();
  return stream;
}

// Closes the stream; false with errno set when a write failed or what was
// buffered could not be written.
bool closeStream(std::FILE*& stream) {
  if (stream == nullptr) return true;
  bool failed = std::ferror(stream) != 0;
  int failure = errno;
  bool closed = std::fclose(stream) == 0;
  stream = nullptr;
  if (failed && closed) errno = failure != 0 ? failure : EIO;
  return closed && !failed;
}

// Opens the output in place for writing, without emptying it and without
// waiting for the reader of a FIFO; created, through a dangling symbolic
// link too, when it is not there.
UniqueFd openInPlace(const std::string& name, bool& created) {
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  created = false;
  UniqueFd fd(::open(name.c_str(), kFlags));
  if (fd || errno != ENOENT) return fd;
  fd.reset(::open(name.c_str(), kFlags | O_CREAT | O_EXCL, 0666));
  if (!fd && errno == EEXIST) fd.reset(::open(name.c_str(), kFlags | O_CREAT, 0666));
  created = static_cast<bool>(fd);
  return fd;
}

// A FIFO that no process reads yet: its reader is given a while to come,
// and told so, rather than waited for without end.
UniqueFd openWhenRead(const std::string& name, const char* program) {
  sayOnStderr("%s: waiting up to %.0f s for a process to read the FIFO %s\n", program,
              kFifoReaderSeconds, name.c_str());
  UniqueFd fd;
  pollUntil(
      [&] {
        fd.reset(::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        return fd || errno != ENXIO;
      },
      kFifoReaderSeconds);
  if (!fd && errno == 0) errno = ENXIO;
  return fd;
}

}  // namespace

void allowUnnamedOutputs(bool allowed) { unnamedAllowed = allowed; }

OutputFile::~OutputFile() {
  int kept = errno;
  if (!committed_) discard();
  errno = kept;
}

bool OutputFile::open(const char* name, const char* program, const char* what, bool deferInPlace) {
  name_ = name;
  program_ = program;
  what_ = what;
  path_ = resolved(name_);
  sweepLeftovers(directoryOf(path_), program);
  struct stat existing {};
  bool exists = false;
  if (replaceableByRename(path_, existing, exists) && writableAsWb(path_, exists) &&
      openAside(exists, existing))
    return true;
  targetExisted_ = exists;
  if (exists && !S_ISREG(existing.st_mode) && !deferInPlace) {
    way_ = Way::Direct;
    return openDirect();
  }
  way_ = Way::Scratch;
  // Refused now, as "wb" would refuse it, rather than once the output is whole.
  struct stat link {};
  bool dangling = !exists && lstat(path_.c_str(), &link) == 0;
  bool writable = dangling ? access(danglingTargetDirectory(path_).c_str(), W_OK | X_OK) == 0
                  : !exists || S_ISREG(existing.st_mode) ? writableAsWb(path_, exists)
                                                         : access(path_.c_str(), W_OK) == 0;
  return writable && openScratchOutput();
}

// Unnamed where the file system offers it, so that nothing is left behind
// whatever ends the program, even SIGKILL; elsewhere named beside the
// output, and removed on every way out that a handler sees.
bool OutputFile::openAside(bool exists, const struct stat& existing) {
  targetExisted_ = exists;
  UniqueFd fd(unnamedAllowed
                  ? ::open(directoryOf(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)
                  : -1);
  // Its link into place goes through its name under /proc, or, for root
  // alone, through the descriptor itself.
  if (fd && geteuid() != 0 && access(descriptorPath(fd.get()).c_str(), F_OK) != 0) fd.reset();
  if (fd) {
    stream_ = streamOver(fd.get(), "wb");
    if (stream_ == nullptr) return false;
    unnamed_ = std::move(fd);
  } else {
    if (!named_.create(path_, program_.c_str())) return false;
    stream_ = named_.stream();
    if (stream_ == nullptr) return false;
  }
  if (!exists) return true;
  // The group first: a change of group may clear the set-group-ID bit.  A
  // group this user is not in cannot be given, and the file takes the
  // user's own, as a file copied by them would.
  (void)fchown(fileno(stream_), static_cast<uid_t>(-1), existing.st_gid);
  mode_t mode = existing.st_mode & 07777;
  if (fchmod(fileno(stream_), mode) != 0)
    sayOnStderr("%s: warning: cannot give %s the mode %04o: %s\n", program_.c_str(), path_.c_str(),
                static_cast<unsigned>(mode), std::strerror(errno));
  return true;
}

bool OutputFile::openScratchOutput() {
  // Named before it is opened, so that a failure names where it failed.
  scratchDirectory_ = scratchFolder();
  scratch_ = openScratch(program_.c_str());
  if (!scratch_) return false;
  stream_ = streamOver(scratch_.get(), "w+b");
  return stream_ != nullptr;
}

void OutputFile::sayOnSignal(std::intptr_t self) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  sayFromHandler(reinterpret_cast<const OutputFile*>(self)->saying_.c_str());
}

// A device or a FIFO, written as the output comes: what went to it is gone.
bool OutputFile::openDirect() {
  stream_ = std::fopen(name_.c_str(), "wb");
  if (stream_ == nullptr) return false;
  // Unbuffered, so that what the program wrote has reached it.
  std::setvbuf(stream_, nullptr, _IONBF, 0);
  left_ = Left::NotAFile;
  saying_ = "\n" + program_ + ": interrupted: the incomplete " + what_ + " " + path_ +
            " is not a regular file: what went to it cannot be taken back\n";
  signalSlot_ = armOnSignals(sayOnSignal, reinterpret_cast<std::intptr_t>(this));
  return true;
}

// Under a fresh name beside the output, then renamed over it: a link cannot
// replace a file.  The name lives only for these two calls, and the data is
// on the disk before it: a file system that flushes a file renamed over
// another (ext4) would otherwise keep the name there for as long as that
// takes, and a SIGKILL then would leave it.  A name SIGKILL leaves all the
// same is swept by the next run.
bool OutputFile::linkOverExisting() {
  if (fsync(unnamed_.get()) != 0 && errno != EINVAL && errno != EROFS) return false;
  EndingSignalsHeld held;
  std::string dir = directoryOf(path_);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string aside = asideName(dir, program_.c_str(), std::to_string(attempt));
    if (!linkUnnamed(unnamed_.get(), aside)) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (std::rename(aside.c_str(), path_.c_str()) == 0) return true;
    int failure = errno;
    unlink(aside.c_str());
    errno = failure;
    return false;
  }
  errno = EEXIST;
  return false;
}

bool OutputFile::commitAside() {
  if (!unnamed_) return named_.commit();
  if (!closeStream(stream_)) return false;
  // A name that appeared since the output was opened is replaced, as the
  // rename of a named file would replace it.
  bool placed = (!targetExisted_ && linkUnnamed(unnamed_.get(), path_)) ||
                ((targetExisted_ || errno == EEXIST) && linkOverExisting());
  int failure = errno;
  if (!unnamed_.close() && placed) {
    // Written but not stored: what is in place must not pass for the output.
    failure = errno;
    unlink(path_.c_str());
    placed = false;
  }
  errno = failure;
  return placed;
}

// Copies the scratch file to target: from its start, over what is there,
// for a regular file.
bool OutputFile::writeScratchTo(int target, bool regular) {
  char block[65536];
  for (off_t at = 0;;) {
    ssize_t got = pread(scratch_.get(), block, sizeof block, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!writeAll(target, block, static_cast<std::size_t>(got), regular ? at : -1)) return false;
    at += got;
  }
}

// The earlier file is overwritten only once the space is secured, so that
// a full disk or a quota leaves it as it was; the ending signals wait until
// the output is whole.
bool OutputFile::commitScratch() {
  if (!closeStream(stream_)) return false;
  struct stat scratch {};
  if (fstat(scratch_.get(), &scratch) != 0) return false;
  EndingSignalsHeld held;
  bool created = false;
  UniqueFd target = openInPlace(name_, created);
  if (!target && errno == ENXIO) target = openWhenRead(name_, program_.c_str());
  if (!target) {
    if (errno == ENXIO) left_ = Left::NoReader;
    return false;
  }
  if (created) left_ = Left::Created;
  path_ = resolved(name_);
  struct stat info {};
  if (fstat(target.get(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) {
    left_ = Left::NotAFile;
    // Written as "wb" writes it, waiting for the reader.
    if (fcntl(target.get(), F_SETFL, O_WRONLY) != 0) return false;
    return writeScratchTo(target.get(), false) && target.close();
  }
  if (info.st_size < scratch.st_size) {
    if (int failure = posix_fallocate(target.get(), 0, scratch.st_size); failure != 0) {
      // Whatever the attempt added goes again; what was there stays.
      (void)ftruncate(target.get(), info.st_size);
      errno = failure;
      return false;
    }
  }
  if (!created) left_ = Left::PartlyOverwritten;
  if (!writeScratchTo(target.get(), true) || ftruncate(target.get(), scratch.st_size) != 0 ||
      !target.close())
    return false;
  left_ = Left::Untouched;
  return true;
}

bool OutputFile::commit() {
  if (committed_) {
    errno = EBADF;
    return false;
  }
  bool done = false;
  switch (way_) {
    case Way::Aside: done = commitAside(); break;
    case Way::Scratch: done = commitScratch(); break;
    case Way::Direct:
      disarmOnSignals(signalSlot_);
      signalSlot_ = -1;
      done = closeStream(stream_);
      break;
  }
  committed_ = done;
  return done;
}

std::string OutputFile::discard() {
  int kept = errno;
  committed_ = true;  // once
  disarmOnSignals(signalSlot_);
  signalSlot_ = -1;
  // Aside and named, the stream is the named file's, closed by its discard.
  bool streamIsNamed = way_ == Way::Aside && !unnamed_;
  if (stream_ != nullptr && !streamIsNamed) std::fclose(stream_);
  stream_ = nullptr;
  unnamed_.reset();
  named_.discard();
  scratch_.reset();
  std::string said;
  switch (left_) {
    case Left::Untouched:
      said = targetExisted_ ? "the earlier " + what_ + " " + path_ + " is as it was"
                            : "nothing was left at " + path_;
      break;
    case Left::Created:
      unlink(path_.c_str());
      said = "nothing was left at " + path_;
      break;
    case Left::PartlyOverwritten:
      said = "the earlier " + what_ + " " + path_ +
             " was partly overwritten and cannot be put back: do not use it";
      break;
    case Left::NoReader:
      said = "no process read the FIFO " + path_ + " within " +
             std::to_string(static_cast<int>(kFifoReaderSeconds)) + " s";
      break;
    case Left::NotAFile:
      said = "the incomplete " + what_ + " " + path_ +
             " is not a regular file: what went to it cannot be taken back";
      break;
  }
  errno = kept;
  return said;
}
