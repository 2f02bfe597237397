/*
 * Holds process state for the length of a scope: a mapping has one owner at a time and is unmapped
 * by it, and the umask is set and then restored, which newFileMode uses to read it.
 */
#include "common/owned.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

Mapping Mapping::shared(int fd, std::size_t size) {
  Mapping mapping;
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return mapping;
  mapping.address_ = static_cast<unsigned char*>(address);
  mapping.size_ = size;
  return mapping;
}

Mapping::Mapping(Mapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    reset();
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void Mapping::reset() {
  if (address_ == nullptr) return;
  // munmap may set errno, and an error path that drops a mapping still has to report its own
  // failure.
  int kept = errno;
  munmap(address_, size_);
  errno = kept;
  address_ = nullptr;
  size_ = 0;
}

ScopedUmask::ScopedUmask(mode_t mask) : previous_(umask(mask)) {}

ScopedUmask::~ScopedUmask() { umask(previous_); }

mode_t newFileMode() {
  ScopedUmask reading(0);
  // A umask of 022 gives 0644.
  return 0666 & ~reading.previous();
}
