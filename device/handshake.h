// The device's end of the bit handshake, and the ways a transfer ends
// before its last packet.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "device/emulator.h"
#include "wire/lines.h"

// A wait on the sender ran out: the transfer ends here.
class SenderSilent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lines can reach no sender any more: the transfer ends here.
class LinesGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The device is gone on purpose (a fault): the transfer ends here.
class DeviceGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The device's end of the bit handshake, with the faults that act on every
// bit.
class DeviceSide {
 public:
  DeviceSide(DeviceLines& lines, DeviceClock& clock, double timeoutSeconds, double firstWaitSeconds)
      : lines_(lines),
        clock_(clock),
        pollsPerRead_(clock.pollsPerRead()),
        timeout_(timeoutSeconds),
        firstWait_(firstWaitSeconds) {}

  std::uint8_t receiveByte();
  void sendByte(std::uint8_t byte);

  // Whether the sender starts another bit within this many seconds; never
  // longer than any other wait on it.
  bool senderGoesOnWithin(double seconds);

  // Waits, for at most the first wait, until the sender's first bit is on
  // the lines, and keeps the drive it saw for receiveByte; SenderSilent
  // when none comes.
  void awaitSender();

  // Stops for the seconds given, or for good (as long as a wait on the
  // sender may last) when 0.
  void stall(double seconds);

  void stick(std::uint8_t stuckDrive);
  void slowBits(double seconds) { bitDelay_ = seconds; }
  void noise(std::uint32_t seed);
  // The device's last drive: the lines released whatever held them.
  void release() { lines_.drive(lines::kReleased); }

  bool bothLinesPulled = false;
  bool senderCame = false;  // its first bit has come
  double firstWait() const { return firstWait_; }

 private:
  void drive(std::uint8_t value);
  void beforeBit();

  // Waits until the sender's drive is as awaited, and returns that drive.
  std::uint8_t waitPc(lines::Awaited awaited, double limit);

  DeviceLines& lines_;
  DeviceClock& clock_;
  std::uint32_t pollsPerRead_;  // the clock's, asked once
  double timeout_;
  double firstWait_;
  std::uint8_t own_ = lines::kReleased;
  std::uint8_t firstDrive_ = lines::kReleased;  // seen by awaitSender, not yet taken as a bit
  std::uint8_t stuck_ = 0xFF;  // and-ed into every drive: clear bits are stuck lines
  double bitDelay_ = 0;
  bool noisy_ = false;
  std::uint32_t noiseState_ = 1;
};
