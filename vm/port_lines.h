// The parallel port of the virtual machine, as the host sees it: the
// registers the guest's port driver reaches through QEMU, and the two link
// lines behind them, with the device's end as DeviceLines.
//
// The guest's accesses arrive on QEMU's thread and the device runs on one of
// its own, so each direction of the lines is a ring with one writer and one
// reader, read losslessly as on the wire (docs/wire.md): a short release is
// never missed, whatever the two threads' timing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "device/emulator.h"
#include "wire/lines.h"

class DriveRing {
 public:
  void publish(std::uint8_t value) {
    std::uint32_t count = count_.load(std::memory_order_relaxed);
    ring_[count % kSize].store(value, std::memory_order_relaxed);
    count_.store(count + 1, std::memory_order_release);
  }
  // The next value this reader has not read yet, else the latest.
  std::uint8_t next(std::uint32_t& cursor) const {
    std::uint32_t count = count_.load(std::memory_order_acquire);
    if (count == 0) return lines::kReleased;
    if (count - cursor > kSize) cursor = count - 1;
    std::uint32_t at = cursor == count ? count - 1 : cursor++;
    return ring_[at % kSize].load(std::memory_order_relaxed);
  }
  std::uint8_t latest() const {
    std::uint32_t count = count_.load(std::memory_order_acquire);
    return count == 0 ? lines::kReleased
                      : ring_[(count - 1) % kSize].load(std::memory_order_relaxed);
  }
  // The latest, and everything before it counts as read: a reader that
  // takes levels and later reads losslessly goes on from here.
  std::uint8_t level(std::uint32_t& cursor) const {
    std::uint32_t count = count_.load(std::memory_order_acquire);
    cursor = count;
    return count == 0 ? lines::kReleased
                      : ring_[(count - 1) % kSize].load(std::memory_order_relaxed);
  }
  std::uint32_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  static constexpr std::uint32_t kSize = 64;
  std::array<std::atomic<std::uint8_t>, kSize> ring_{};
  std::atomic<std::uint32_t> count_{0};
};

// The port's registers.  Every call but the device's comes from the guest.
class PortRegisters {
 public:
  void writeData(std::uint8_t value) {
    data_ = value;
    ++dataWrites_;
    publishPcDrive();
  }
  // A port turned to reverse no longer drives the data lines, and reads
  // them back as the pull-ups leave them.
  std::uint8_t readData() const { return reverse_ ? std::uint8_t{0xFF} : data_.load(); }
  void setReverse(bool reverse) {
    reverse_ = reverse;
    publishPcDrive();
  }
  void writeControl(std::uint8_t value) { control_ = value; }
  std::uint8_t readControl() const { return control_; }
  std::uint8_t readStatus() {
    return lines::pcStatus(rest_.load(std::memory_order_relaxed), pc_.latest(),
                           device_.next(pcCursor_));
  }

  // Writes of the data register so far, and the last value written.
  std::uint32_t dataWrites() const { return dataWrites_.load(); }
  std::uint8_t lastData() const { return data_.load(); }

  DriveRing& pcDrives() { return pc_; }
  DriveRing& deviceDrives() { return device_; }
  void setRest(std::uint8_t bits) { rest_.store(bits, std::memory_order_relaxed); }

 private:
  void publishPcDrive() {
    pc_.publish(reverse_ ? lines::kReleased
                         : static_cast<std::uint8_t>(data_.load() & lines::kReleased));
  }

  std::atomic<std::uint8_t> data_{0};
  std::atomic<std::uint8_t> control_{0};
  std::atomic<bool> reverse_{false};
  std::atomic<std::uint8_t> rest_{0};
  std::atomic<std::uint32_t> dataWrites_{0};
  DriveRing pc_;
  DriveRing device_;
  std::uint32_t pcCursor_ = 0;  // the guest's reads of the device's drive
};

// The device's end of the port's lines.  It starts where the lines stand
// when it is made: whatever the guest wrote before (its port probe at boot
// wiggles the data lines) is not part of a transfer.
class PortLines : public LevelLines {
 public:
  explicit PortLines(PortRegisters& port) : port_(port), cursor_(port.pcDrives().count()) {}
  void drive(std::uint8_t value) override { port_.deviceDrives().publish(value); }
  std::uint8_t pcDrive() override { return port_.pcDrives().next(cursor_); }
  std::uint8_t pcLevel() override { return port_.pcDrives().level(cursor_); }
  void setOtherStatusBits(std::uint8_t bits) override { port_.setRest(bits); }

 private:
  PortRegisters& port_;
  std::uint32_t cursor_;
};
