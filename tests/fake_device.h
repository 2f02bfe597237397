// An in-process device behind the driver's port interface.  It answers the
// handshake one read late, so a driver that does not wait for the right line
// is caught, and it notes every step taken out of turn.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ports/port_backend.h"

class FakeDevice : public PortBackend {
 public:
  std::vector<std::uint8_t> writes;    // every value written to the data register
  std::vector<std::uint8_t> received;  // the bytes the PC sent
  std::deque<std::uint8_t> toSend;     // bytes the device sends when the PC listens
  std::vector<std::string> faults;     // handshake steps taken out of turn

  void writeData(std::uint8_t value) override;
  std::uint8_t readStatus() override;
  Said noAnswerHint() const override { return {"the fake device"}; }
  std::string describe() const override { return "the fake device"; }

 private:
  enum class Phase { Idle, PcAsserted, PcReleased, DeviceAsserted, DeviceAcked };
  static constexpr std::uint8_t kRest = 0x8F;  // status bits the driver must ignore

  std::uint8_t status() const;
  void takeBit(bool one);

  std::uint8_t pc_ = 3;
  std::uint8_t device_ = 3;
  Phase phase_ = Phase::Idle;
  int readsInPhase_ = 0;
  bool shown_ = false;  // the awaited change has been read by the PC
  bool deviceBit_ = false;
  int bitsIn_ = 0;
  std::uint8_t byteIn_ = 0;
  int bitsOut_ = 0;
};

// A port that returns a fixed script of status values, then the last one.
class ScriptedPort : public PortBackend {
 public:
  explicit ScriptedPort(std::vector<std::uint8_t> script) : script_(std::move(script)) {}
  std::vector<std::uint8_t> writes;
  void writeData(std::uint8_t value) override { writes.push_back(value); }
  std::uint8_t readStatus() override {
    std::uint8_t value = script_[next_ < script_.size() ? next_ : script_.size() - 1];
    ++next_;
    return value;
  }
  Said noAnswerHint() const override { return {"the scripted port"}; }
  std::string describe() const override { return "the scripted port"; }

 private:
  std::vector<std::uint8_t> script_;
  std::size_t next_ = 0;
};
