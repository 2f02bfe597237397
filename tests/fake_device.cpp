/*
 * Plays the device's side of the two-line handshake as a state machine driven only by the PC's
 * port accesses, with no thread or clock. Writes set the PC's lines and mostly choose the phase;
 * reads let the device react, then return the combined status. A step out of turn is noted in
 * faults without throwing, so a test must check that list.
 */
#include "tests/fake_device.h"

#include "wire/lines.h"

std::uint8_t FakeDevice::status() const { return lines::pcStatus(kRest, pc_, device_); }

void FakeDevice::takeBit(bool one) {
  // Bits arrive least significant first: 0xC9 comes in as 1, 0, 0, 1, 0, 0, 1, 1.
  if (one) byteIn_ |= static_cast<std::uint8_t>(1u << bitsIn_);
  if (++bitsIn_ == 8) {
    received.push_back(byteIn_);
    bitsIn_ = 0;
    byteIn_ = 0;
  }
}

std::uint8_t FakeDevice::readStatus() {
  ++readsInPhase_;
  switch (phase_) {
    case Phase::PcAsserted:
      // The acknowledgment shows from the second read on.
      if (readsInPhase_ >= 2) {
        // The acknowledgment uses the opposite line: a one-bit, written as 2, is answered with 1.
        device_ = pc_ == 2 ? 1 : 2;
        shown_ = true;
      }
      break;
    case Phase::PcReleased:
      if (readsInPhase_ >= 2) {
        device_ = 3;
        phase_ = Phase::Idle;
      }
      break;
    case Phase::DeviceAcked:
      if (readsInPhase_ >= 2) {
        device_ = 3;
        shown_ = true;
      }
      break;
    case Phase::Idle:
      // A bit starts only while the PC holds both lines released, and unlike an acknowledgment it
      // shows on this same read.
      if (!toSend.empty() && pc_ == 3) {
        deviceBit_ = (toSend.front() >> bitsOut_) & 1;
        device_ = deviceBit_ ? 2 : 1;
        phase_ = Phase::DeviceAsserted;
        readsInPhase_ = 1;
        shown_ = true;
      }
      break;
    case Phase::DeviceAsserted: break;
  }
  return status();
}

void FakeDevice::writeData(std::uint8_t value) {
  writes.push_back(value);
  switch (phase_) {
    case Phase::Idle:
      if (value == 1 || value == 2) {
        takeBit(value == 2);
        pc_ = value;
        phase_ = Phase::PcAsserted;
        readsInPhase_ = 0;
        shown_ = false;
      } else if (value != 3) {
        faults.push_back("wrote " + std::to_string(value) + " to the data register");
      }
      return;
    case Phase::PcAsserted:
      if (value != 3) faults.push_back("asserted a second line during a bit");
      if (!shown_) faults.push_back("released a bit before reading the acknowledgment");
      pc_ = value;
      phase_ = Phase::PcReleased;
      readsInPhase_ = 0;
      shown_ = false;
      return;
    case Phase::PcReleased:
      // The phase stays, so this value is not taken as a bit.
      faults.push_back("went on before the acknowledgment was released");
      pc_ = value;
      return;
    case Phase::DeviceAsserted: {
      std::uint8_t expected = deviceBit_ ? 1 : 2;
      if (value != expected)
        faults.push_back("acknowledged a " + std::to_string(deviceBit_) + "-bit by writing " +
                         std::to_string(value));
      pc_ = value;
      phase_ = Phase::DeviceAcked;
      readsInPhase_ = 0;
      shown_ = false;
      return;
    }
    case Phase::DeviceAcked:
      if (value != 3) faults.push_back("wrote " + std::to_string(value) + " instead of releasing");
      if (!shown_)
        faults.push_back("released its acknowledgment before the device released its bit");
      pc_ = value;
      phase_ = Phase::Idle;
      // The byte stays at the front until its eighth bit is finished, because each bit is picked
      // from there.
      if (++bitsOut_ == 8) {
        bitsOut_ = 0;
        toSend.pop_front();
      }
      return;
  }
}
