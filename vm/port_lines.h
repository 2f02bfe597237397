// The parallel port of the virtual machine, as the host sees it: the
// registers the guest's port driver reaches through QEMU, and the two link
// lines behind them, with the device's end as DeviceLines.
//
// The guest's accesses arrive on QEMU's thread and the device runs on one of
// its own, so each direction of the lines is a ring with one writer and one
// reader, read losslessly by the wire's own reader (wire/drive_ring.h): a
// short release is never missed, whatever the two threads' timing.
//
// The device's waits on the guest sleep once a short spin finds nothing new,
// and the guest's next write wakes them.  On a busy host a device that spun
// or yielded would take the processor from the guest's own thread at every
// bit, and the guest would crawl.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "device/emulator.h"
#include "wire/drive_ring.h"
#include "wire/lines.h"

// One direction of the lines: a ring of drives, read losslessly
// (wire/drive_ring.h), whose reader may sleep until the next write.
class SleepingRing {
 public:
  // The reader is woken only when it sleeps: a write costs a fenced store
  // of the count and one more load, no system call while the reader spins.
  void publish(std::uint8_t value) {
    ring().publish(value);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) wakeReader();
  }
  // Sleeps until a value past `cursor` is published, or for `seconds`, or
  // until wakeReader(); it may also end sooner.  The sleeper is counted
  // before the count is read again, under the lock that wakeReader() takes:
  // a write either is seen by that read or finds the sleeper and wakes it.
  void sleepPast(std::uint32_t cursor, double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (ring().published() == cursor)
      published_.wait_for(lock, std::chrono::duration<double>(seconds));
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
  void wakeReader() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    published_.notify_all();
  }
  bool readerAsleep() const { return sleepers_.load(std::memory_order_seq_cst) != 0; }
  // A reader that starts from the ring as it stands.
  wire::RingReader reader() { return wire::RingReader(ring()); }
  std::uint8_t latest() { return ring().latest(); }
  std::uint32_t count() { return ring().published(); }

 private:
  wire::DriveRing ring() { return {&count_, slots_.data()}; }

  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t count_ = 0;
  std::array<unsigned char, wire::kRingSize> slots_{};
  std::atomic<std::uint32_t> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable published_;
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
                           deviceReads_.next());
  }

  // Writes of the data register so far, and the last value written.
  std::uint32_t dataWrites() const { return dataWrites_.load(); }
  std::uint8_t lastData() const { return data_.load(); }

  SleepingRing& pcDrives() { return pc_; }
  SleepingRing& deviceDrives() { return device_; }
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
  SleepingRing pc_;
  SleepingRing device_;
  wire::RingReader deviceReads_{device_.reader()};  // the guest's reads of the device's drive
};

// The device's end of the port's lines.  It starts where the lines stand
// when it is made: whatever the guest wrote before (its port probe at boot
// wiggles the data lines) is not part of a transfer.
class PortLines : public LevelLines {
 public:
  explicit PortLines(PortRegisters& port)
      : port_(port), pcReads_(port.pcDrives().reader()), guestPause_(*this) {}
  void drive(std::uint8_t value) override { port_.deviceDrives().publish(value); }
  std::uint8_t pcDrive() override { return pcReads_.next(); }
  std::uint8_t pcLevel() override { return pcReads_.level(); }
  void setOtherStatusBits(std::uint8_t bits) override { port_.setRest(bits); }
  PollPause& pause() override { return guestPause_; }

 private:
  // Spins while the guest's answer may be on its way, then sleeps until the
  // guest writes.
  class GuestPause : public PollPause {
   public:
    explicit GuestPause(PortLines& lines) : lines_(lines) {}
    std::uint32_t tightPolls() const override { return 64; }
    void pause(std::uint32_t, double waited, double most) override {
      SleepingRing& guest = lines_.port_.pcDrives();
      std::uint32_t cursor = lines_.pcReads_.cursor();
      if (waited < kSpinSeconds) {
        for (int k = 0; k < 256 && guest.count() == cursor; ++k) {
        }
        return;
      }
      guest.sleepPast(cursor, most);
    }

   private:
    // Longer than a status read and a write of the guest's take under
    // emulation, so that a guest that answers at once is never slept on.
    static constexpr double kSpinSeconds = 50e-6;
    PortLines& lines_;
  };

  PortRegisters& port_;
  wire::RingReader pcReads_;
  GuestPause guestPause_;
};
