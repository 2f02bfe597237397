#include "senders/watch.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "common/clock.h"
#include "common/files.h"
#include "common/fixed_text.h"
#include "common/signals.h"

namespace {

// The widest figure, "63/64", and a gap: the live line starts past it.
constexpr int kFigureColumns = 7;
constexpr const char* kPastFigure = "\033[7C";
constexpr const char* kToRowEnd = "\033[K";
// Data that stands still this long is said to, in place of a rate.
constexpr double kStillShown = 3;

constexpr std::uint64_t kKiB = 1024;

std::string formatted(const char* format, double value, const char* unit) {
  char text[32];
  std::snprintf(text, sizeof text, format, value, unit);
  return text;
}

bool sameTerminal(int first, int second) {
  struct stat a {
  }, b{};
  return isatty(first) && isatty(second) && fstat(first, &a) == 0 && fstat(second, &b) == 0 &&
         a.st_rdev == b.st_rdev;
}

}  // namespace

std::string readableBytes(double bytes) {
  if (bytes < 1024) return formatted("%.0f %s", bytes, "B");
  const char* units[] = {"KiB", "MiB", "GiB"};
  int unit = 0;
  bytes /= 1024;
  while (bytes >= 1024 && unit < 2) {
    bytes /= 1024;
    ++unit;
  }
  return formatted("%.1f %s", bytes, units[unit]);
}

std::string readableRate(double bytesPerSecond) {
  if (bytesPerSecond < 10) return formatted("%.1f %s", bytesPerSecond, "B/s");
  return readableBytes(bytesPerSecond) + "/s";
}

std::string readableDuration(double seconds) {
  auto whole = static_cast<unsigned long>(std::lround(seconds));
  char text[32];
  if (whole < 60)
    std::snprintf(text, sizeof text, "%lu s", whole);
  else if (whole < 3600)
    std::snprintf(text, sizeof text, "%lu:%02lu", whole / 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

void RecentRate::add(double now, std::uint64_t sent) {
  if (held_ == 0 || counts_[(next_ + kCounts - 1) % kCounts].sent != sent) changed_ = now;
  counts_[next_] = {now, sent};
  next_ = (next_ + 1) % kCounts;
  if (held_ < kCounts) ++held_;
}

std::optional<double> RecentRate::bytesPerSecond() const {
  if (held_ < 2) return std::nullopt;
  const Count& last = counts_[(next_ + kCounts - 1) % kCounts];
  // From the oldest count inside the window, or the one before the last
  // when the window holds no other.
  std::size_t from = 2;
  for (std::size_t back = held_; back >= 2; --back) {
    const Count& count = counts_[(next_ + kCounts - back) % kCounts];
    if (last.at - count.at <= kSeconds) {
      from = back;
      break;
    }
  }
  const Count& first = counts_[(next_ + kCounts - from) % kCounts];
  double span = last.at - first.at;
  if (span < kShortestSpan) return std::nullopt;
  return static_cast<double>(last.sent - first.sent) / span;
}

double RecentRate::stillSeconds() const {
  if (held_ == 0) return 0;
  return counts_[(next_ + kCounts - 1) % kCounts].at - changed_;
}

std::string describeProgress(std::uint64_t sent, std::uint64_t total,
                             std::optional<double> bytesPerSecond, double stillSeconds) {
  std::string text =
      readableBytes(static_cast<double>(sent)) + " of " + readableBytes(static_cast<double>(total));
  if (total > 0) text += "  " + std::to_string(sent * 100 / total) + "%";
  if (sent == 0) return text;
  if (stillSeconds >= kStillShown) return text + "  no data for " + readableDuration(stillSeconds);
  if (!bytesPerSecond) return text;
  text += "  " + readableRate(*bytesPerSecond);
  if (sent <= total && *bytesPerSecond > 0)
    text += "  " + readableDuration(static_cast<double>(total - sent) / *bytesPerSecond) + " left";
  return text;
}

std::string describeSent(std::uint64_t sent, double seconds) {
  std::string text = "sent " + readableBytes(static_cast<double>(sent));
  if (sent >= 1024) text += " (" + std::to_string(sent) + " bytes)";
  text += " in " + (seconds < 60 ? formatted("%.1f %s", seconds, "s") : readableDuration(seconds));
  if (seconds > 0) text += ", " + readableBytes(static_cast<double>(sent) / seconds) + "/s";
  return text;
}

std::size_t describeStopped(char* buffer, std::size_t capacity, const char* program,
                            std::uint64_t sent, std::uint64_t total) {
  if (capacity == 0) return 0;
  buffer[0] = '\0';
  FixedText text{buffer, capacity};
  text.add(program);
  text.add(": ");
  text.add(sent / kKiB);
  text.add(" of ");
  text.add((total + kKiB - 1) / kKiB);
  text.add(" KiB went over");
  if (total > 0) {
    text.add(" (");
    text.add(sent * 100 / total);
    text.add("%)");
  }
  text.add("; the device holds an incomplete image\n");
  return text.length;
}

std::unique_ptr<TransferWatch> TransferWatch::forTerminal(const char* program,
                                                          std::uint64_t total) {
  if (!isatty(STDERR_FILENO)) return nullptr;
  // The live line moves the cursor and clears to the row's end: a terminal
  // that says it cannot take that gets none, nor one that says nothing.
  if (const char* term = std::getenv("TERM");
      term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0)
    return nullptr;
  winsize size{};
  int columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  Place place = sameTerminal(STDOUT_FILENO, STDERR_FILENO) ? Place::BesideFigures : Place::OwnRow;
  return std::make_unique<TransferWatch>(program, total, STDERR_FILENO, place, columns,
                                         &monotonicSeconds, Redraw::OwnThread);
}

TransferWatch::TransferWatch(const char* program, std::uint64_t total, int fd, Place place,
                             int columns, Clock clock, Redraw redraw)
    : program_(program),
      total_(total),
      fd_(fd),
      place_(place),
      columns_(columns),
      clock_(clock),
      redraw_(redraw) {
  signalSlot_ = armOnSignals(&TransferWatch::onEndingSignal, reinterpret_cast<std::intptr_t>(this));
}

TransferWatch::~TransferWatch() {
  stopTicking();
  disarmOnSignals(signalSlot_);
}

void TransferWatch::begins() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = clock_();
    drawn_ = started_;
    rate_.add(started_, 0);
  }
  running_ = true;
  if (redraw_ == Redraw::OwnThread) startTicking();
}

void TransferWatch::startTicking() {
  // The thread is born with the ending signals held, and keeps them held:
  // they go to the sender's thread, as they did before there was this one.
  EndingSignalsHeld held;
  try {
    ticker_ = std::thread([this] { tickEvery(); });
  } catch (const std::system_error&) {
    redraw_ = Redraw::AtFigures;
  } catch (const std::bad_alloc&) {
    redraw_ = Redraw::AtFigures;
  }
}

void TransferWatch::stopTicking() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void TransferWatch::tickEvery() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::duration<double>(kRedrawSeconds));
    if (!stopping_) tickLocked();
  }
}

void TransferWatch::bytesGone(std::int32_t sentInBlock) {
  sent_.store(blocksSent_ + static_cast<std::uint64_t>(sentInBlock), std::memory_order_relaxed);
}

void TransferWatch::progress(int figure, std::int32_t sentInBlock) {
  bytesGone(sentInBlock);
  figure_ = figure;
  if (redraw_ == Redraw::AtFigures) tick();
}

void TransferWatch::tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  tickLocked();
}

void TransferWatch::tickLocked() {
  double now = clock_();
  if (now - drawn_ < kRedrawSeconds) return;
  drawn_ = now;
  std::uint64_t sent = sent_.load(std::memory_order_relaxed);
  rate_.add(now, sent);
  // Beside the figures, the row is the live line's only while a block's
  // figures are on it; the trace has it between blocks.
  if (stopping_ || (place_ == Place::BesideFigures && figure_ < 0)) return;
  draw(describeProgress(sent, total_, rate_.bytesPerSecond(), rate_.stillSeconds()));
}

void TransferWatch::blockEnds(std::int32_t NbLu) {
  std::lock_guard<std::mutex> lock(mutex_);
  blocksSent_ += static_cast<std::uint64_t>(NbLu);
  sent_ = blocksSent_;
  // The row is about to end and stay as the figure left it.
  if (place_ == Place::BesideFigures) clearRow();
  figure_ = -1;
}

void TransferWatch::done(std::uint64_t sent) {
  stopTicking();
  running_ = false;
  clearRow();
  std::string line = std::string(program_) + ": " + describeSent(sent, clock_() - started_) + "\n";
  write(line.data(), line.size());
}

void TransferWatch::stopped() {
  stopTicking();
  running_ = false;
  char line[256];
  write(line, describeStopped(line, sizeof line, program_, sent_, total_));
}

void TransferWatch::leaveRow() {
  stopTicking();
  clearRow();
  figure_ = -1;
}

void TransferWatch::draw(const std::string& text) {
  // The width the terminal has now: it may have been resized since.
  if (winsize size{}; ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns_ = size.ws_col;
  int room = columns_ - 1 - (place_ == Place::BesideFigures ? kFigureColumns : 0);
  if (room < 10) return;
  std::string row = place_ == Place::BesideFigures ? kPastFigure : "\r";
  std::string shown = text;
  if (shown.size() > static_cast<std::size_t>(room)) {
    // Cut between words, never inside one.
    std::size_t cut = shown.rfind(' ', static_cast<std::size_t>(room));
    shown.resize(cut == std::string::npos ? static_cast<std::size_t>(room) : cut);
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
  }
  row += shown;
  row += kToRowEnd;
  if (place_ == Place::BesideFigures) row += "\r";
  write(row.data(), row.size());
  shown_ = true;
}

void TransferWatch::clearRow() {
  if (!shown_) return;
  shown_ = false;
  if (place_ == Place::BesideFigures) {
    std::string row = std::string(kPastFigure) + kToRowEnd + "\r";
    write(row.data(), row.size());
  } else {
    std::string row = std::string("\r") + kToRowEnd;
    write(row.data(), row.size());
  }
}

// What a person would have seen is no reason to stop a transfer: a failed
// write is let go.
void TransferWatch::write(const char* text, std::size_t length) const {
  writeAll(fd_, text, length);
}

// The row is left as the figure drew it, where the terminal's echo of the
// interrupt key overwrote it, and the closing line follows.
void TransferWatch::onEndingSignal(std::intptr_t context) {
  // The context is the watch that armed this, as the signal slots hold it.
  auto* watch = reinterpret_cast<TransferWatch*>(context);  // NOLINT(performance-no-int-to-ptr)
  if (!watch->running_) return;
  int savedErrno = errno;
  char line[320];
  FixedText text{line, sizeof line};
  int figure = watch->figure_;
  if (watch->place_ == Place::BesideFigures && figure >= 0) {
    text.add("\r");
    text.add(static_cast<std::uint64_t>(figure));
    text.add("/64");
    text.add(kToRowEnd);
    text.add("\n");
  } else if (watch->place_ == Place::OwnRow) {
    text.add("\r");
    text.add(kToRowEnd);
  } else {
    text.add("\n");
  }
  std::size_t length = text.length;
  length += describeStopped(line + length, sizeof line - length, watch->program_, watch->sent_,
                            watch->total_);
  watch->write(line, length);
  errno = savedErrno;
}
