#include "common/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/say.h"

std::FILE* openInputFile(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  int flags = fcntl(fd, F_GETFL);
  if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode) || flags < 0 ||
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int failure = S_ISDIR(info.st_mode) ? EISDIR : errno;
    close(fd);
    errno = failure;
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "rb");
  if (file == nullptr) close(fd);
  return file;
}

void sayWhyNotOpened(const char* program, const char* path, int failure) {
  if (failure != ENOENT)
    sayOnStderr("%s: cannot open %s: %s\n", program, path, std::strerror(failure));
}

const char* unknownSizeReason(std::FILE* stream) {
  int fd = fileno(stream);
  struct stat info {};
  if (fstat(fd, &info) != 0) return nullptr;
  if (S_ISCHR(info.st_mode)) return "is a character device";
  if (S_ISFIFO(info.st_mode)) return "is a FIFO";
  if (S_ISSOCK(info.st_mode)) return "is a socket";
  off_t size = info.st_size;
  if (S_ISBLK(info.st_mode)) {
    // A block device's size is the kernel's to tell; one with none (an
    // unattached loop device, a drive without its medium) would be
    // announced as 0 bytes.
    std::uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0 || bytes == 0)
      return "is a block device of no size (an unattached loop device, or no medium)";
    size = static_cast<off_t>(bytes);
  }
  // The last byte it reports and the first past it tell a file that holds
  // what it says from one whose size is made up; a read error is left to
  // the reads that follow.
  char byte = 0;
  if (size > 0 && pread(fd, &byte, 1, size - 1) == 0) return "holds less than the size it reports";
  if (pread(fd, &byte, 1, size) > 0) return "holds more than the size it reports";
  return nullptr;
}

bool refuseUnsizedInput(const char* program, const char* path, std::FILE* stream) {
  const char* reason = unknownSizeReason(stream);
  if (reason == nullptr) return false;
  sayOnStderr(
      "%s: %s %s: its size cannot be known before it is read; copy it to a regular "
      "file and give that instead\n",
      program, path, reason);
  return true;
}

std::int32_t fsize(std::FILE* stream) {
  off_t curpos = ftello(stream);
  if (curpos < 0 || fseeko(stream, 0, SEEK_END) != 0) return -1;
  off_t length = ftello(stream);
  if (fseeko(stream, curpos, SEEK_SET) != 0 || length < 0 || length > INT32_MAX) return -1;
  return static_cast<std::int32_t>(length);
}

std::string directoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open gives the lowest free number: this one.  Read-only, so that
    // writes to a closed stdout still fail, and are reported, as they would.
    if (open("/dev/null", O_RDONLY) < 0) return;
  }
}

bool writeAll(int fd, const void* bytes, std::size_t size, off_t at) {
  const char* next = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t written = at >= 0 ? pwrite(fd, next, size, at) : write(fd, next, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    next += written;
    size -= static_cast<std::size_t>(written);
    if (at >= 0) at += written;
  }
  return true;
}
