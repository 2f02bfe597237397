// The host's end of the bridge (docs/bridge.md): a serial port with the
// bridge's firmware behind it, which takes whole runs of bytes and does the
// bit handshake of each itself.  Bytes go as a window of frames, each
// answered once the bridge has done it, so that a packet and its reply
// cost one round trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/protocol.h"

namespace bridge {

// The port's settings as the client found them.
struct PortAsFound;

// What the bridge said of itself.
struct Hello {
  std::uint8_t protocol = 0;
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint16_t bufferSize = 0;  // the window: bytes of frames it holds unanswered
  std::uint8_t mostData = 0;     // bytes in one frame
  bool atReset = false;          // sent by itself as it started
};

// Why a bridge could not be had: what failed and what to do, apart.
struct OpenFailure {
  std::string finding;
  std::string remedy;
  int error = 0;        // the errno behind it, 0 for none
  bool silent = false;  // the port opened, but no hello came
};

// The transfer cannot go on.  The bridge has released the lines, or the
// way to it is gone.
class Failure : public std::runtime_error {
 public:
  enum class Kind {
    TimedOut,  // the device stopped answering, or holds a line: the message names the exchange
    Gone,      // the port went away or failed
    Broken,    // the bridge lost bytes or got a damaged frame, or stopped answering
  };
  Failure(Kind kind, const std::string& message, int error = 0)
      : std::runtime_error(message), kind_(kind), error_(error) {}
  Kind kind() const { return kind_; }
  int error() const { return error_; }

 private:
  Kind kind_;
  int error_;
};

// What the bridge measured of the device, in seconds.
struct Reactions {
  double slowestReaction = 0;  // in the last reply received
  double lastHold = 0;         // how long the turn after it was held
};

// Called as bytes of a run go over with how many have gone so far.
using Gone = std::function<void(std::size_t)>;

class Client {
 public:
  // Opens the port exclusively, raw at the firmware's rate and with low
  // latency where the driver has it, and waits up to helloSeconds for the
  // bridge's hello, since many boards reset when their port opens.  Null
  // with the failure filled in when it cannot be had.  From the moment it
  // changes the port's settings, an ending signal puts them back as they
  // were found (common/signals.h), as a failed opening and the destructor do.
  static std::unique_ptr<Client> open(const std::string& path, OpenFailure& failure,
                                      double helloSeconds = 3);
  // Releases the lines through the bridge, waiting briefly for its answer,
  // and puts the port's settings back as they were found.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Hello& hello() const { return hello_; }
  const std::string& path() const { return path_; }
  // Whether the driver took the request for low latency.
  bool lowLatency() const { return lowLatency_; }
  int descriptor() const { return fd_; }

  // Seconds the bridge's waits on the device may last, until it first
  // answers and afterwards; 0 waits for ever.
  void setTimeouts(double firstAnswer, double later);
  // Names the exchange the frames sent from here on belong to, for the
  // message when the device stops answering in one of them.
  void setExchange(const char* name) { exchange_ = name; }

  // Sends the bytes in frames, as many in flight as the window lets, and
  // waits for the last one's answer: one round trip, whatever their
  // number.  Throws Failure.
  void send(std::span<const std::uint8_t> bytes, const Gone& gone = {});
  // Asks for reply.size() bytes and waits until every frame before has
  // been done and the reply is in.  Throws Failure.
  void receive(std::span<std::uint8_t> reply, const Gone& gone = {});
  // Waits until every frame sent has been answered.  Throws Failure.
  void drain();
  // Asks the bridge to release the lines and waits for every answer, at
  // most boundSeconds: whether it answered with both lines released.
  bool release(double boundSeconds = 1) noexcept;
  // What the lines read at the last answer: BRIDGE_*_PULLED bits, and
  // each line on its own.
  std::uint8_t linesPulled() const { return linesPulled_; }
  bool oneBitLinePulled() const { return (linesPulled_ & BRIDGE_ONE_BIT_PULLED) != 0; }
  bool zeroBitLinePulled() const { return (linesPulled_ & BRIDGE_ZERO_BIT_PULLED) != 0; }
  // Lets a bridge that failed drive the lines again.  Throws Failure.
  void clear();
  // Asks the bridge what it measured.  Throws Failure.
  Reactions reactions();

  // From now on, an ending signal first sends the empty frame that makes
  // the bridge stop and release the lines.
  void stopOnSignals();

 private:
  Client(int fd, std::string path);

  struct InFlight {
    std::uint8_t seq;
    std::uint8_t kind;
    std::size_t encoded;   // bytes it took on the way, delimiter included
    const char* exchange;  // what it belongs to
    std::size_t runEnd;    // bytes of its run done once it is
    std::uint8_t* reply;   // where a receive's bytes go
    std::size_t count;
    const Gone* gone;
  };

  bool handshake(double helloSeconds, OpenFailure& failure);
  void queue(std::uint8_t kind, std::span<const std::uint8_t> fields, InFlight entry);
  void writeAll(const std::vector<std::uint8_t>& bytes);
  // Reads one whole frame within the deadline (on the monotonic clock);
  // false when none came.  A damaged one is skipped.
  bool readFrame(std::vector<std::uint8_t>& body, double deadline);
  // Takes the oldest answer, waiting at most bound seconds (0: as long as
  // the bridge's own waits may last); throws Failure when it failed.
  void takeAnswer(double bound = 0);
  double answerBound() const;
  // The start of the message when the device stopped answering.
  std::string noAnswer(const char* exchange, std::uint8_t later) const;
  [[noreturn]] void fail(Failure::Kind kind, const std::string& message, int error = 0);
  std::string stoppedAnswering() const;
  // That the port went away, with the errno's text; gone() adds what to do.
  std::string goneFinding(int error) const;
  [[noreturn]] void gone(int error);

  int fd_;
  std::string path_;
  std::unique_ptr<PortAsFound> found_;  // null until the settings are read
  int signalSlot_ = -1;                 // its action on an ending signal
  Hello hello_;
  bool lowLatency_ = false;
  std::uint8_t seq_ = 0;
  std::deque<InFlight> inFlight_;
  std::size_t inFlightBytes_ = 0;
  const char* exchange_ = "ready check";
  double firstAnswer_ = 5;
  double later_ = 30;
  std::uint8_t linesPulled_ = 0;
  Reactions reactions_;
  bool failed_ = false;
  bool ready_ = false;  // the hello was heard: the bridge answers frames
  std::vector<std::uint8_t> incoming_;
};

// The frame codec, for the client and its tests.
std::vector<std::uint8_t> encodeFrame(std::span<const std::uint8_t> body);
// Decodes one frame without its delimiter; false when it is damaged.
bool decodeFrame(std::span<const std::uint8_t> encoded, std::vector<std::uint8_t>& body);

}  // namespace bridge
