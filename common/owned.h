// Resources that let themselves go: a descriptor that closes itself, a
// mapping that unmaps itself, a umask that is put back.  An error path then
// has nothing to close by hand, and none can be forgotten.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// A descriptor closed by Close when it goes: ::close, or the close of a
// layer that stands between the program and the system (a port's).
template <int (*Close)(int)>
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The descriptor is the caller's from now on.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, keeping errno, and holds fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) {
      int kept = errno;
      Close(fd_);
      errno = kept;
    }
    fd_ = fd;
  }
  // Closes it now; false with errno set when the close failed, which for a
  // file written means that what was written may not be stored.
  bool close() { return fd_ < 0 || Close(release()) == 0; }

 private:
  int fd_ = -1;
};

using UniqueFd = Descriptor<::close>;

class Mapping {
 public:
  Mapping() = default;
  // Maps size bytes of fd shared, for reading and writing; empty with errno
  // set when that fails.
  static Mapping shared(int fd, std::size_t size);
  ~Mapping() { reset(); }
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  unsigned char* get() const { return address_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return address_ != nullptr; }
  void reset();

 private:
  unsigned char* address_ = nullptr;
  std::size_t size_ = 0;
};

// Sets the umask while it lives.  previous() is the mask the process had,
// which is also how the mask is read, since reading it means setting it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

  mode_t previous() const { return previous_; }

 private:
  mode_t previous_;
};

// The mode "wb" gives a new file: 0666 less the umask.
mode_t newFileMode();
