// The byte-level link: the seam between the packets and whatever moves
// their bytes over the two lines.  The packet layer hands an engine a whole
// packet and asks it for a whole reply, so that an engine that can queue
// bytes is never asked for one round trip per byte.  The bit driver over a
// port backend (link/driver.h) is one engine; each engine is opened by its
// row of the table of link kinds (link/link_kinds.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ports/port_backend.h"

// A run of bytes, read where it lies.
using Bytes = std::span<const std::uint8_t>;

// Seconds a wait on the device may last: until it first answers, and
// afterwards.  0 waits for ever.
struct LinkTimeouts {
  double firstAnswer = 5;
  double later = 30;
};

// A wait on the device that ran out of time.  The lines are not released
// yet.  Its message names the exchange in progress.
class LinkTimeout : public LinkFailure {
 public:
  using LinkFailure::LinkFailure;
};

// What the link has measured of the device's pace.
struct DevicePace {
  double slowestReactionSeconds = 0;  // in the last reply received
  double lastHoldSeconds = 0;         // how long the last turn was held
};

// Told, as a run of bytes goes over, how many of them have gone so far:
// after each byte, or after each batch an engine learns of at once.  A
// reply's bytes are in place up to that count.  A console shows a packet
// as it goes out this way, so that a device that falls silent in the middle
// of one leaves on the screen what did go over.
class RunProgress {
 public:
  virtual void gone(std::size_t bytes) = 0;

 protected:
  ~RunProgress() = default;
};

class ByteLink {
 public:
  virtual ~ByteLink() = default;

  // Both throw LinkTimeout when the device stops answering and PortFailure
  // when the way to it fails; the lines are not released then.
  // Sends the pieces' bytes in order, as one run.
  virtual void send(std::span<const Bytes> pieces, RunProgress& progress) = 0;
  // Reads reply.size() bytes of the device's reply.
  virtual void receive(std::span<std::uint8_t> reply, RunProgress& progress) = 0;

  // Releases both lines if the way to them still lets it.
  virtual void release() noexcept = 0;
  // Names the exchange in progress, for the message when the device stops
  // answering.
  virtual void setExchange(const char* name) = 0;
  // After the last reply, before the link stands idle: the device is let
  // see its last bit acknowledged, as it is before a next packet.
  virtual void settle() = 0;
  // From here on, a signal that ends the program releases the lines first
  // (common/signals.h).
  virtual void releaseOnSignals() = 0;

  virtual DevicePace pace() const = 0;
  // The two link bits of the status the PC reads (wire/lines.h), with its
  // own side as it last drove them.
  virtual std::uint8_t readLines() = 0;
  // Which way to the device this is, for a person: "ppdev device
  // /dev/parport0".
  virtual std::string describe() const = 0;
};
