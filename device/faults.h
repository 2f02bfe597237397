// The faults of a transfer: each strikes once, at its point of the
// transfer, and what it does is told as it happens and kept in the report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/emulator.h"
#include "device/handshake.h"

class FaultPlayer {
 public:
  FaultPlayer(const std::vector<Fault>& faults, DeviceSide& side, TransferReport& report,
              FaultNotice notice)
      : faults_(faults), side_(side), report_(report), notice_(notice), struck_(faults.size()) {}

  // Every byte and every whole packet from the sender is counted here, so
  // that a fault strikes at the point it names.
  void byteIn() { ++bytesIn_; }
  void packetIn() { ++packetsIn_; }

  // Strikes every fault whose point the transfer has reached.
  void strikeDue();
  // Whether a stall would strike now: one due before the sender has come
  // waits for it, so that the first wait bounds the wait for the sender.
  bool stallDue() const;

  // How many bytes the reply to a packet of this kind has: `count`, unless
  // a fault has struck that gives it another length.
  int replyLength(std::uint8_t commandId, int count);

  // Notes each fault that the transfer ended before.
  void noteUnstruck();

 private:
  bool reached(const FaultPoint& at) const;
  std::string where() const;
  void tell(const std::string& what);
  void strike(const Fault& fault);

  const std::vector<Fault>& faults_;
  DeviceSide& side_;
  TransferReport& report_;
  FaultNotice notice_;
  std::vector<bool> struck_;
  std::uint64_t bytesIn_ = 0;
  std::uint64_t packetsIn_ = 0;
  int replyLength_ = -1;  // of the next reply, when a fault has struck
};
