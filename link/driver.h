// The bit-level link driver: moves single bytes over the two lines of the
// link cable, one four-phase handshake per bit, least significant bit first.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// How the driver reaches the port's data and status registers.
class PortBackend {
 public:
  virtual ~PortBackend() = default;
  virtual void writeData(std::uint8_t value) = 0;
  virtual std::uint8_t readStatus() = 0;
  // Lets a line the PC has just released read released again; the receive
  // handshake relies on it within the pause after each bit.
  virtual void settle() {}
  // What to check when the device does not answer.
  virtual std::string noAnswerHint() const = 0;
};

extern std::uint16_t OUT_PORT;
extern std::uint16_t IN_PORT;
extern const std::uint8_t Bits[8];

// The backend every driver operation goes through; set before releaseLines.
extern PortBackend* linkPort;

// What the device is being asked, for the message when it does not answer.
extern const char* linkExchange;

// A wait on the device that ran out of time.  The lines are not released yet.
class LinkTimeout : public std::runtime_error {
 public:
  LinkTimeout(const std::string& message) : std::runtime_error(message) {}
};

// Seconds a wait may last: until the device first answers in a run, and
// afterwards.  0 waits for ever.
void setLinkTimeouts(double firstAnswerSeconds, double laterSeconds);

void setPort(const char* text);
void releaseLines();
std::uint8_t sendOrvo(std::uint8_t Octet);
std::uint8_t getOrvo();
void Wait();
void Wait1(std::uint8_t mask);
void Wait2(std::uint8_t mask);
