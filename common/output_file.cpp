#include "common/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "common/signals.h"

namespace {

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

// Whether the name reaches the file through a descriptor's name under /proc
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N): the file has another name,
// often the shell's redirection target, which is not the program's to remove.
bool throughDescriptorName(const std::string& name) {
  if (std::string dir = resolved(directoryOf(name)); dir.rfind("/proc/", 0) == 0) return true;
  std::string link = name;
  for (int hops = 0; hops < 40; ++hops) {
    char target[4096];
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length < 0) return false;
    target[length] = '\0';
    std::string next = target[0] == '/' ? std::string(target) : directoryOf(link) + "/" + target;
    if (next.rfind("/proc/", 0) == 0) return true;
    link = next;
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

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives an unnamed file the name path; fails with EEXIST when one is there.
bool linkUnnamed(int fd, const std::string& path) {
  if (linkat(AT_FDCWD, descriptorPath(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return true;
  if (errno == EEXIST) return false;
  return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

bool unnamedAllowed = true;

enum class Discarded {
  NotAFile,
  Removed,
  EmptiedAsLinked,
  EmptiedAsOtherName,
  EmptiedAsUnremovable,
  Kept
};

const char* whatWasDone(Discarded discarded) {
  switch (discarded) {
    case Discarded::NotAFile: return "is not a regular file: what went to it cannot be taken back";
    case Discarded::Removed: return "was removed";
    case Discarded::EmptiedAsLinked: return "was emptied: it has other links, which would keep it";
    case Discarded::EmptiedAsOtherName:
      return "was emptied: it was reached through another name (such as /dev/stdout), which "
             "stays";
    case Discarded::EmptiedAsUnremovable: return "was emptied: it cannot be removed";
    case Discarded::Kept: return "can be neither removed nor emptied: do not use it";
  }
  return "";
}

struct PartialOutput {
  const char* path;
  int fd;
  bool regular;
  bool otherLinks;
  bool otherName;
};

// Only what a signal handler may call.  A file with other links or names is
// emptied rather than removed: they would keep the partial output, or lose
// a file that is not the program's.
Discarded discardPartial(const PartialOutput& output) {
  if (!output.regular) return Discarded::NotAFile;
  if (!output.otherLinks && !output.otherName && unlink(output.path) == 0)
    return Discarded::Removed;
  if (ftruncate(output.fd, 0) != 0) return Discarded::Kept;
  if (output.otherLinks) return Discarded::EmptiedAsLinked;
  return output.otherName ? Discarded::EmptiedAsOtherName : Discarded::EmptiedAsUnremovable;
}

// What an ending signal must do to an output in place; read by its handler.
struct InterruptedOutput {
  PartialOutput output;
  const char* saying;  // "\nPROGRAM: interrupted: the incomplete WHAT PATH "
};

InterruptedOutput interruptedOutput{};

// One output in place per program: the handler reads it from here.
void discardOnSignal(std::intptr_t) {
  const char* done = whatWasDone(discardPartial(interruptedOutput.output));
  sayFromHandler(interruptedOutput.saying);
  sayFromHandler(done);
  sayFromHandler("\n");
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
  struct stat existing {};
  bool exists = false;
  if (replaceableByRename(path_, existing, exists) && writableAsWb(path_, exists) &&
      openAside(exists, existing.st_mode & 07777))
    return true;
  inPlace_ = true;
  if (!deferInPlace) return stream() != nullptr;
  if (stat(path_.c_str(), &existing) == 0) return access(path_.c_str(), W_OK) == 0;
  return access(directoryOf(path_).c_str(), W_OK | X_OK) == 0;
}

// Unnamed where the file system offers it, so that nothing is left behind
// whatever ends the program, even SIGKILL; elsewhere named beside the
// output, and removed on every way out that a handler sees.
bool OutputFile::openAside(bool exists, mode_t mode) {
  targetExisted_ = exists;
  int fd = unnamedAllowed
               ? ::open(directoryOf(path_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)
               : -1;
  // Its link into place goes through its name under /proc, or, for root
  // alone, through the descriptor itself.
  if (fd >= 0 && geteuid() != 0 && access(descriptorPath(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    stream_ = fdopen(fd, "wb");
    if (stream_ == nullptr) {
      int failure = errno;
      ::close(fd);
      errno = failure;
      return false;
    }
    unnamedFd_ = fd;
  } else {
    if (!named_.create(path_, program_.c_str())) return false;
    stream_ = named_.stream();
    if (stream_ == nullptr) return false;
  }
  if (exists && fchmod(fileno(stream_), mode) != 0)
    std::fprintf(stderr, "%s: warning: cannot give %s the mode %04o: %s\n", program_.c_str(),
                 path_.c_str(), static_cast<unsigned>(mode), std::strerror(errno));
  return true;
}

std::FILE* OutputFile::stream() {
  if (stream_ != nullptr || !inPlace_) return stream_;
  std::FILE* file = std::fopen(name_.c_str(), "wb");
  if (file == nullptr) return nullptr;
  // Unbuffered, so that nothing is left to reach the file after it was
  // taken back.
  std::setvbuf(file, nullptr, _IONBF, 0);
  struct stat info {};
  // Resolved now that it exists: a dangling link has just been created through.
  path_ = resolved(name_);
  ownFd_ = fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
  regular_ = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
  otherLinks_ = info.st_nlink > 1;
  otherName_ = isStandardStream(info) || throughDescriptorName(name_);
  saying_ = "\n" + program_ + ": interrupted: the incomplete " + what_ + " " + path_ + " ";
  interruptedOutput = {{path_.c_str(), ownFd_, regular_, otherLinks_, otherName_}, saying_.c_str()};
  signalSlot_ = armOnSignals(discardOnSignal, 0);
  stream_ = file;
  return stream_;
}

// Under a fresh name beside the output, then renamed over it: a link cannot
// replace a file.  The name lives only for these two calls.
bool OutputFile::linkOverExisting() {
  EndingSignalsHeld held;
  std::string dir = directoryOf(path_);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string aside =
        dir + "/." + program_ + "." + std::to_string(getpid()) + "." + std::to_string(attempt);
    if (!linkUnnamed(unnamedFd_, aside)) {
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

bool OutputFile::commit() {
  if (inPlace_) {
    disarmOnSignals(signalSlot_);
    signalSlot_ = -1;
    // The output is whole: a signal from here on leaves it.
    if (stream_ == nullptr && stream() == nullptr) return false;
    bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (closed) {
      ::close(ownFd_);
      ownFd_ = -1;
      committed_ = true;
    }
    return closed;
  }
  if (unnamedFd_ < 0) {
    stream_ = nullptr;
    committed_ = named_.commit();
    return committed_;
  }
  bool placed = std::fflush(stream_) == 0 && !std::ferror(stream_);
  if (placed) {
    // A name that appeared since the output was opened is replaced, as the
    // rename of a named file would replace it.
    placed = (!targetExisted_ && linkUnnamed(unnamedFd_, path_)) ||
             ((targetExisted_ || errno == EEXIST) && linkOverExisting());
  }
  int failure = errno;
  if (std::fclose(stream_) != 0 && placed) {
    // Written but not stored: what is in place must not pass for the output.
    failure = errno;
    unlink(path_.c_str());
    placed = false;
  }
  stream_ = nullptr;
  unnamedFd_ = -1;
  committed_ = placed;
  errno = failure;
  return placed;
}

std::string OutputFile::discard() {
  committed_ = true;  // once
  if (!inPlace_) {
    if (stream_ != nullptr && unnamedFd_ >= 0) std::fclose(stream_);
    stream_ = nullptr;
    unnamedFd_ = -1;
    named_.discard();
    return "the incomplete " + what_ + " was removed";
  }
  disarmOnSignals(signalSlot_);
  signalSlot_ = -1;
  if (ownFd_ < 0) return "";  // never opened: the file is as it was
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  Discarded done = discardPartial({path_.c_str(), ownFd_, regular_, otherLinks_, otherName_});
  ::close(ownFd_);
  ownFd_ = -1;
  return "the incomplete " + what_ + " " + path_ + " " + whatWasDone(done);
}
