// The bit-level link driver: moves single bytes over the two lines of the
// link cable, one four-phase handshake per bit, least significant bit first.
// Over a port backend it is one engine of the byte link (link/byte_link.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.h"
#include "link/byte_link.h"
#include "ports/port_backend.h"

extern std::uint16_t OUT_PORT;
extern std::uint16_t IN_PORT;
extern const std::uint8_t Bits[8];

// The port used when the command line gives none.
constexpr std::uint16_t DEFAULT_PORT = 0x378;

// The most status reads the pause after a received bit spends waiting for
// the PC's acknowledgment line to read released: a line rises within that
// many reads or is read as the device's next bit.
constexpr int kReleaseReads = 64;

// How long the PC keeps both lines released where the link turns from a
// reply to the next packet.  There the PC releases its acknowledgment and
// its next step is to pull a line, without the device's answer in between:
// a device that looks at the lines on its own clock must look while both
// are released, or it never sees its last bit acknowledged.  The hold is
// margin times the slowest reaction of the device measured in the reply
// just received, at least `floorSeconds` and at most `ceilingSeconds`, and
// it lasts at least margin times as many status reads as that reaction
// took, for a device that notices a change only after some reads.
struct TurnHold {
  double floorSeconds = 20e-6;
  double margin = 2;
  double ceilingSeconds = 0.1;
};

// The bit engine in use: the port, how long the waits on the device may last,
// the clock they and the measurements of the device's pace read, what the
// device is being asked and the state of the handshake between bits.  The
// driver's byte routines act on the current link: there is one at a time,
// from its making to its end (making a second one while one is open throws
// std::logic_error), and its end leaves both lines released.
class BitLink : public ByteLink {
 public:
  BitLink(std::unique_ptr<PortBackend> port, LinkTimeouts timeouts, TurnHold hold = {},
          Clock& clock = monotonicClock());
  // A port that outlives the link, such as a test's.
  BitLink(PortBackend& port, LinkTimeouts timeouts, TurnHold hold = {},
          Clock& clock = monotonicClock());
  ~BitLink() override;
  BitLink(const BitLink&) = delete;
  BitLink& operator=(const BitLink&) = delete;

  // The byte link: each byte by sendOrvo and getOrvo.
  void send(std::span<const Bytes> pieces, RunProgress& progress) override;
  void receive(std::span<std::uint8_t> reply, RunProgress& progress) override;
  void release() noexcept override { port_->release(); }
  void setExchange(const char* name) override { exchange_ = name; }
  void settle() override { holdTurnIfDue(); }
  void releaseOnSignals() override;
  DevicePace pace() const override { return pace_; }
  std::uint8_t readLines() override { return port_->readStatus() & lines::kBothLines; }
  std::string describe() const override { return port_->describe(); }

  PortBackend& port() { return *port_; }
  Clock& clock() { return clock_; }

  // The link the driver's routines act on; null when none is open.
  static BitLink* current() { return current_; }

  // Used by the driver's routines.
  double waitLimit() const { return answered_ ? timeouts_.later : timeouts_.firstAnswer; }
  void deviceAnswered() { answered_ = true; }
  [[noreturn]] void giveUp() const;
  // A bit received: when the PC acknowledged it and when it released its
  // acknowledgment (on the link's clock), and the status reads the device
  // took to start the bit after the PC's last release and to release it.
  struct BitTiming {
    double acknowledgedAt;
    double releasedAt;
    std::uint32_t readsToNextBit;
    std::uint32_t readsToRelease;
  };
  void bitReceived(const BitTiming& bit, std::uint8_t acknowledgment);
  // The acknowledgment line that the pause after the bit waits for, once.
  std::uint8_t takeReleasedAcknowledgment();
  // Before the PC pulls a line: holds the turn if a reply came last.
  void holdTurnIfDue() {
    if (releasedAt_ > 0) holdTurn();
  }

 private:
  void holdTurn();

  static BitLink* current_;
  std::unique_ptr<PortBackend> owned_;
  PortBackend* port_;
  LinkTimeouts timeouts_;
  TurnHold hold_;
  Clock& clock_;
  const char* exchange_ = "ready check";
  bool answered_ = false;
  int signalSlot_ = -1;
  // The handshake between bits.
  std::uint8_t acknowledgmentReleased_ = 0;  // after a bit received, for Wait
  // When the PC last released its acknowledgment, while a bit received came
  // last and the turn is still to hold; 0 otherwise.
  double releasedAt_ = 0;
  double slowestSeconds_ = 0;  // of the reply being received
  std::uint32_t slowestReads_ = 0;
  DevicePace pace_;
};

// The address a port text gives, as the senders read it, into OUT_PORT
// and IN_PORT; no link is opened.
void setPort(const char* text);
// Best effort: a port that refuses the write is reported by the next access.
void releaseLines();
std::uint8_t sendOrvo(std::uint8_t Octet);
std::uint8_t getOrvo();
// The pause after each bit.  After a bit received, it lasts until the
// acknowledgment line the PC has just released reads released, at most
// kReleaseReads status reads; after a bit sent, that line has already risen.
void Wait();
void Wait1(std::uint8_t mask);
void Wait2(std::uint8_t mask);
