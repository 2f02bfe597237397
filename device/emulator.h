// orvosim's device: plays the device's side of every bit and packet on a
// wire, checks what the sender says and keeps the object it sends.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "device/wire.h"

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

// Runs one transfer on the wire, from the first ready check to the answer to
// the end-of-transmission packet, writing the object's bytes to save when it
// is not null.  Never trusts what arrives: every departure from the protocol
// is reported in the result.
TransferReport runDevice(wire::Wire& link, const DeviceOptions& options, std::FILE* save);

void printReport(const TransferReport& report, const std::string& savedTo, std::FILE* out);
