// What a person at a terminal sees of a transfer beyond the figures and the
// trace: how far the whole transfer is, its rate and the time left, redrawn
// a few times a second on stderr, and the line that closes it.  All of it
// goes to stderr and only when stderr is a terminal: what stdout carries to
// a pipe or a file stays as it was.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// "512 B", "63.9 KiB", "4.0 MiB": a size a person reads at a glance.
std::string readableBytes(double bytes);

// A rate as readableBytes gives a size, with a tenth below 10 B/s, where a
// slow device's rate lies: "1.2 B/s", "63.9 KiB/s".
std::string readableRate(double bytesPerSecond);

// "45 s", "2:05", "1:02:05".
std::string readableDuration(double seconds);

// How fast the bytes have gone lately, from counts taken as a transfer
// goes: over the last kSeconds, so that a transfer that slows down or
// speeds up shows its rate of now, not its average since the start.
class RecentRate {
 public:
  static constexpr double kSeconds = 5;
  // A rate over less than this says more about the start-up than the
  // transfer.
  static constexpr double kShortestSpan = 0.5;

  // sent bytes had gone at the time now (seconds, never going back).
  void add(double now, std::uint64_t sent);
  // Bytes per second over the window up to the last count; none while the
  // counts span less than kShortestSpan.
  std::optional<double> bytesPerSecond() const;
  // How long the count has stood still, up to the last count.
  double stillSeconds() const;

 private:
  struct Count {
    double at;
    std::uint64_t sent;
  };
  // A count every quarter of a second spans the window four times over.
  static constexpr std::size_t kCounts = 80;
  Count counts_[kCounts]{};
  std::size_t next_ = 0;
  std::size_t held_ = 0;
  double changed_ = 0;  // when the count last moved
};

// The live line: how far, how fast, how long still.  The rate and the time
// left are left out while there is no rate yet; a transfer whose data has
// stood still for a few seconds says how long instead.
std::string describeProgress(std::uint64_t sent, std::uint64_t total,
                             std::optional<double> bytesPerSecond, double stillSeconds = 0);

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
  // What makes the line redraw: a thread of the watch's own, every
  // kRedrawSeconds of the real clock, so that the line of a slow transfer
  // moves on between figures that come minutes apart; or the figures as
  // they come, when no thread can be had, and for tests that move the
  // clock themselves.
  enum class Redraw { OwnThread, AtFigures };

  // The watch for this process: null when stderr is not a terminal.
  static std::unique_ptr<TransferWatch> forTerminal(const char* program, std::uint64_t total);

  TransferWatch(const char* program, std::uint64_t total, int fd, Place place, int columns,
                Clock clock, Redraw redraw = Redraw::AtFigures);
  ~TransferWatch();
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;

  // The first packet is about to go out: the rate counts from here.
  void begins();
  // A data byte has gone, sentInBlock of the current block so far.  Called
  // from the bit loop: it only stores the count, where the redraw finds it.
  void bytesGone(std::int32_t sentInBlock);
  // Called with each progress figure: figure n is up and sentInBlock bytes
  // of the current block have gone.  Redrawing at figures, it ticks.
  void progress(int figure, std::int32_t sentInBlock);
  // Takes the count of bytes gone into the rate and redraws, once the last
  // drawing is kRedrawSeconds old: what the watch's thread does.
  void tick();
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
  void startTicking();
  void stopTicking();
  void tickEvery();
  void tickLocked();
  void draw(const std::string& text);
  void clearRow();
  void write(const char* text, std::size_t length) const;

  const char* program_;
  std::uint64_t total_;
  int fd_;
  Place place_;
  int columns_;
  Clock clock_;
  Redraw redraw_;
  // Held by whoever draws or clears the row: the thread, and the sender's
  // thread where a block ends and the row goes back to the figure.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread ticker_;
  RecentRate rate_;
  double started_ = 0;
  double drawn_ = 0;
  bool shown_ = false;
  std::uint64_t blocksSent_ = 0;  // bytes of the blocks that are done
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> figure_{-1};
  std::atomic<bool> running_{false};
  int signalSlot_ = -1;
};
