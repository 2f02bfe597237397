// The contract between the link driver and a way of reaching the port.
//
// A backend reaches the parallel port's data register (written with 1, 2 or
// 3: the PC's drive of the two lines) and its status register (bits 4 and 5
// sense the lines, the other bits mean nothing to the link).  It is made
// open: the port is claimed and ready, and nothing has been written yet.
// Destroying it releases the lines and gives the port back.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "common/diagnosis.h"
#include "common/poll.h"
#include "common/signals.h"
#include "wire/lines.h"

// The link cannot go on: the device stopped answering, or the port failed.
// The lines are not released yet.  what() is the diagnosis on one line.
class LinkFailure : public std::runtime_error {
 public:
  explicit LinkFailure(const Diagnosis& diagnosis)
      : std::runtime_error(diagnosis.line()), diagnosis_(diagnosis) {}
  explicit LinkFailure(const std::string& finding) : LinkFailure(Diagnosis(finding)) {}
  const Diagnosis& diagnosis() const { return diagnosis_; }

 private:
  Diagnosis diagnosis_;
};

// The system refused a read or a write of the port.
class PortFailure : public LinkFailure {
 public:
  using LinkFailure::LinkFailure;
};

// A way to release the lines from a signal handler: a plain function and
// its argument, resolved when the port was opened, that calls nothing a
// handler may not call and stays valid until the program ends.
struct SignalSafeRelease {
  SignalAction release = nullptr;
  std::intptr_t context = 0;
};

// Reads the port's status register until `awaited` is met, and returns how
// many reads that took; 0 once limitSeconds have passed on the clock (0
// waits for ever).  Port is the port's own class: where it is final, its
// reads and its pause are called directly.
template <typename Port>
std::uint32_t awaitStatusOf(Port& port, lines::Awaited awaited, double limitSeconds, Clock& clock) {
  std::uint32_t reads = 0;
  bool met = pollUntil([&] { return ++reads, awaited.met(port.readStatus()); }, limitSeconds,
                       port.pause(), clock);
  return met ? reads : 0;
}

class PortBackend {
 public:
  virtual ~PortBackend() = default;
  // Both throw PortFailure when the system refuses the access.
  virtual void writeData(std::uint8_t value) = 0;
  virtual std::uint8_t readStatus() = 0;
  // Releases the lines if the port still lets it, on the way out.
  void release() noexcept {
    try {
      writeData(lines::kReleased);
    } catch (...) {
    }
  }
  // What to check when the device does not answer.
  virtual Said noAnswerHint() const = 0;
  // Which way to the port this is, for a person: "ppdev device /dev/parport0".
  virtual std::string describe() const = 0;
  virtual SignalSafeRelease signalSafeRelease() const { return {}; }
  // How a wait on the device passes the time between its polls.  A port's
  // lines cannot say when they change: the waits poll them.
  virtual PollPause& pause() { return blindPause(); }
  // The driver's wait on the device (awaitStatusOf): one call per wait, in
  // which a port of its own class reads and pauses without more.
  virtual std::uint32_t awaitStatus(lines::Awaited awaited, double limitSeconds, Clock& clock) {
    return awaitStatusOf(*this, awaited, limitSeconds, clock);
  }
};
