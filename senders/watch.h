// What a person at a terminal sees of a transfer beyond the figures and the
// trace: how far the whole transfer is, its rate and the time left, redrawn
// a few times a second on stderr, and the line that closes it.  All of it
// goes to stderr and only when stderr is a terminal: what stdout carries to
// a pipe or a file stays as it was.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// "512 B", "63.9 KiB", "4.0 MiB": a size a person reads at a glance.
std::string readableBytes(double bytes);

// "45 s", "2:05", "1:02:05".
std::string readableDuration(double seconds);

// The live line: how far, how fast, how long still.  The rate and the time
// left are left out until some time has passed.
std::string describeProgress(std::uint64_t sent, std::uint64_t total, double seconds);

// The closing line of a complete transfer, after the program's name.
std::string describeSent(std::uint64_t sent, double seconds);

// The closing line of a transfer that stopped early, after the program's
// name: how much went over, counted in whole KiB as the progress is, and
// that the device holds an incomplete image.  It only appends to a fixed
// buffer, so that the handler of an ending signal can use it; returns the
// length written (the text is cut at capacity).
std::size_t describeStopped(char* buffer, std::size_t capacity, const char* program,
                            std::uint64_t sent, std::uint64_t total);

class TransferWatch {
 public:
  using Clock = double (*)();
  // Where the live line goes: beside the progress figure on its row, when
  // stdout is the same terminal (the figure keeps its columns), or on a
  // row of its own when stdout goes elsewhere.
  enum class Place { BesideFigures, OwnRow };

  // The watch for this process: null when stderr is not a terminal.
  static std::unique_ptr<TransferWatch> forTerminal(const char* program, std::uint64_t total);

  TransferWatch(const char* program, std::uint64_t total, int fd, Place place, int columns,
                Clock clock);
  ~TransferWatch();
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;

  // The first packet is about to go out: the rate counts from here.
  void begins();
  // Called with each progress figure: figure n is up and sentInBlock bytes
  // of the current block have gone.  Reads the clock, and redraws when the
  // last drawing is old enough.
  void progress(int figure, std::int32_t sentInBlock);
  // The block's data are all out, before the row ends: the live line leaves
  // the row to the figure.
  void blockEnds(std::int32_t NbLu);
  // The transfer is done: the closing line.
  void done(std::uint64_t sent);
  // The transfer is stopping early: the live line goes, before the message
  // that says why.
  void leaveRow();
  // The transfer stopped early, after its message: the closing line.
  void stopped();

  // stdout is the terminal the watch draws on.
  bool besideFigures() const { return place_ == Place::BesideFigures; }

  // How long a drawing stands before the next: a few redraws a second.
  static constexpr double kRedrawSeconds = 0.25;

 private:
  static void onEndingSignal(std::intptr_t context);
  void draw(const std::string& text);
  void clearRow();
  void write(const char* text, std::size_t length) const;

  const char* program_;
  std::uint64_t total_;
  int fd_;
  Place place_;
  int columns_;
  Clock clock_;
  double started_ = 0;
  double drawn_ = 0;
  bool shown_ = false;
  std::uint64_t blocksSent_ = 0;  // bytes of the blocks that are done
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> figure_{-1};
  std::atomic<bool> running_{false};
  int signalSlot_ = -1;
};
