// orvosim's device: plays the device's side of every bit and packet on a
// wire, checks what the sender says and keeps the object it sends.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wire/wire.h"

// The device's end of the two lines.
class DeviceLines {
 public:
  virtual ~DeviceLines() = default;
  // Publishes the device's drive, in the data register's encoding.
  virtual void drive(std::uint8_t value) = 0;
  // The PC's drive, read losslessly: the next value it published that the
  // device has not read yet, else its latest.
  virtual std::uint8_t pcDrive() = 0;
};

// The device's end of a wire.
class WireLines : public DeviceLines {
 public:
  explicit WireLines(wire::Wire& link) : link_(link) {}
  void drive(std::uint8_t value) override { link_.drive(value); }
  std::uint8_t pcDrive() override { return link_.peer(); }

 private:
  wire::Wire& link_;
};

struct DeviceOptions {
  std::array<std::uint8_t, 4> reply4{0x00, 0x56, 0x00, 0x00};
  std::array<std::uint8_t, 8> reply8{0x00, 0x56, 0x00, 0x00, 0x00, 0x56, 0x00, 0x00};
  // How long any wait on the sender may last; 0 waits for ever.
  double timeoutSeconds = 60;
  // How long the sender may pause after a data packet whose length field and
  // first two bytes are all 0 before it counts as an empty packet rather than
  // a full one of 65536 bytes.
  double graceSeconds = 0.2;
};

struct TransferReport {
  bool ended = false;         // the end-of-transmission packet was answered
  bool requested = false;     // a send request arrived
  std::uint8_t type = 0;
  std::uint8_t requestId = 0;
  std::uint32_t announcedSize = 0;
  std::string name;
  std::uint32_t blocks = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> violations;
  std::vector<std::string> notes;

  bool valid() const { return ended && violations.empty(); }
};

// Runs one transfer on the lines, from the first ready check to the answer to
// the end-of-transmission packet, writing the object's bytes to save when it
// is not null.  Never trusts what arrives: every departure from the protocol
// is reported in the result.
TransferReport runDevice(DeviceLines& lines, const DeviceOptions& options, std::FILE* save);

void printReport(const TransferReport& report, const std::string& savedTo, std::FILE* out);
