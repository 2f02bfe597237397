// One side's drives of the two lines, as a ring with one writer and one
// reader: a count of the values published so far, and value k in slot
// k % kRingSize.  It lies where its owner puts it: in the wire file both
// sides map (docs/wire.md lays it out), or in the memory of the kernel
// tests' port model, shared by two threads.  Its reader reads it
// losslessly, each value in turn, so that a release is never missed however
// short it was, whatever the scheduler does.
#pragma once

#include <atomic>
#include <cstdint>

#include "wire/lines.h"

namespace wire {

constexpr std::uint32_t kRingSize = 64;

// Where a ring lies.  std::atomic_ref takes no const object, even for a
// load, so a reader holds it as a writer does.
struct DriveRing {
  std::uint32_t* counter;  // how many values have been published
  unsigned char* slots;

  std::uint32_t published() const {
    return std::atomic_ref<std::uint32_t>(*counter).load(std::memory_order_acquire);
  }
  std::uint8_t at(std::uint32_t index) const {
    return std::atomic_ref<unsigned char>(slots[index % kRingSize]).load(std::memory_order_relaxed);
  }
  // The latest value; released before the first.
  std::uint8_t latest() const {
    std::uint32_t count = published();
    return count == 0 ? lines::kReleased : at(count - 1);
  }
  // Publishes the value after `count` values, and returns the new count.
  // The count is stored sequentially consistent, so that a look at whether
  // the reader sleeps, after it, cannot be answered before it is seen.
  std::uint32_t publishAfter(std::uint32_t count, std::uint8_t value) const {
    std::atomic_ref<unsigned char>(slots[count % kRingSize])
        .store(value, std::memory_order_relaxed);
    std::atomic_ref<std::uint32_t>(*counter).store(count + 1, std::memory_order_seq_cst);
    return count + 1;
  }
  std::uint32_t publish(std::uint8_t value) const { return publishAfter(published(), value); }
};

// The reader's place in a ring.  What was published before it was made is
// history, not news: it starts at the ring's count then.
class RingReader {
 public:
  explicit RingReader(DriveRing ring) : ring_(ring), cursor_(ring.published()) {}

  // The next value it has not read yet, else the latest.  A reader so far
  // behind that the ring no longer holds what it missed goes on from the
  // latest.
  std::uint8_t next() {
    std::uint32_t count = ring_.published();
    if (count == 0) return lines::kReleased;
    std::uint32_t unread = count - cursor_;
    if (unread == 0) return ring_.at(count - 1);
    if (unread > kRingSize) cursor_ = count - 1;
    return ring_.at(cursor_++);
  }
  // The latest value, what a look at a cable sees: everything before it
  // counts as read.
  std::uint8_t level() {
    std::uint32_t count = ring_.published();
    cursor_ = count;
    return count == 0 ? lines::kReleased : ring_.at(count - 1);
  }
  // The count it has read up to: while the ring's count is this, there is
  // nothing new.
  std::uint32_t cursor() const { return cursor_; }

 private:
  DriveRing ring_;
  std::uint32_t cursor_;
};

}  // namespace wire
