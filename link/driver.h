// The bit-level link driver: moves single bytes over the two lines of the
// link cable, one four-phase handshake per bit, least significant bit first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/port_backend.h"

extern std::uint16_t OUT_PORT;
extern std::uint16_t IN_PORT;
extern const std::uint8_t Bits[8];

// The port used when the command line gives none.
constexpr std::uint16_t DEFAULT_PORT = 0x378;

// Seconds a wait on the device may last: until it first answers, and
// afterwards.  0 waits for ever.
struct LinkTimeouts {
  double firstAnswer = 5;
  double later = 30;
};

// A wait on the device that ran out of time.  The lines are not released yet.
class LinkTimeout : public LinkFailure {
 public:
  using LinkFailure::LinkFailure;
};

// The most status reads the pause after a received bit spends waiting for
// the PC's acknowledgment line to read released: a line rises within that
// many reads or is read as the device's next bit.
constexpr int kReleaseReads = 64;

// The link in use: the port, how long the waits on the device may last, and
// what the device is being asked.  The driver's byte routines act on the
// link that is open; there is one at a time, from its making to its end,
// and its end leaves both lines released.
class Link {
 public:
  Link(std::unique_ptr<PortBackend> port, LinkTimeouts timeouts);
  // A port that outlives the link, such as a test's.
  Link(PortBackend& port, LinkTimeouts timeouts);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  PortBackend& port() { return *port_; }
  // Names the exchange in progress, for the message when the device stops
  // answering.
  void setExchange(const char* name) { exchange_ = name; }
  const char* exchange() const { return exchange_; }
  // From here on, a signal that ends the program releases the lines first
  // (common/signals.h).
  void releaseOnSignals();

  // Used by the driver's waits.
  double waitLimit() const { return answered_ ? timeouts_.later : timeouts_.firstAnswer; }
  void deviceAnswered() { answered_ = true; }
  [[noreturn]] void giveUp() const;

 private:
  std::unique_ptr<PortBackend> owned_;
  PortBackend* port_;
  LinkTimeouts timeouts_;
  const char* exchange_ = "ready check";
  bool answered_ = false;
  int signalSlot_ = -1;
};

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
