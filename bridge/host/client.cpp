#include "bridge/host/client.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "bridge/protocol.h"
#include "common/clock.h"
#include "common/decimal.h"
#include "common/signals.h"

namespace bridge {

// What the signal handler needs as well as the destructor: set before the
// port is changed, never changed after, but for the stop.
struct PortAsFound {
  int fd;
  termios2 mode;
  serial_struct serial;
  bool lowLatencyAdded = false;   // this client set the driver's low latency
  std::atomic<bool> stop{false};  // an ending signal stops the bridge first
};

namespace {

constexpr char kFlashRemedy[] =
    "flash the firmware this kit ships, share/orvolink/bridge/orvobridge.hex, as the README's "
    "\"The bridge\" says";
constexpr char kStillPluggedIn[] = "is it still plugged in?";
constexpr char kReplug[] = "unplug the bridge and plug it in again";
// How long the bytes written may take to go out before the settings are put
// back: at most the window, about 10 ms at the bridge's rate, but a device
// that takes nothing must not hold the program.
constexpr int kDrainLooks = 20;
constexpr int kDrainLookMilliseconds = 10;

std::uint16_t check(std::span<const std::uint8_t> bytes) {
  unsigned sum = BRIDGE_CHECK_START;
  for (std::uint8_t byte : bytes) {
    sum ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      sum = (sum & 1) != 0 ? (sum >> 1) ^ BRIDGE_CHECK_POLYNOMIAL : sum >> 1;
  }
  return static_cast<std::uint16_t>(sum);
}

std::uint32_t get32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int k = 0; k < 4; ++k, value >>= 8) out.push_back(static_cast<std::uint8_t>(value));
}

double ticksToSeconds(std::uint32_t ticks) { return ticks * (BRIDGE_TICK_NANOSECONDS * 1e-9); }

std::uint32_t milliseconds(double seconds) {
  if (seconds <= 0) return 0;
  return static_cast<std::uint32_t>(std::min(std::ceil(seconds * 1000), 4.0e9));
}

// The group that may open the port, for the remedy when this user may not.
std::string portGroup(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0) {
    if (const group* owner = getgrgid(status.st_gid); owner != nullptr) return owner->gr_name;
  }
  return "dialout";
}

// The process that holds the port by the old lock files of serial
// programs (/run/lock/LCK..ttyUSB0, its PID in text), 0 for none: such a
// program may not take the kernel's exclusive hold.
pid_t lockFileHolder(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  for (const char* dir : {"/run/lock/", "/var/lock/"}) {
    std::FILE* lock = std::fopen((dir + std::string("LCK..") + name).c_str(), "re");
    if (lock == nullptr) continue;
    long pid = 0;
    bool read = std::fscanf(lock, "%ld", &pid) == 1;
    std::fclose(lock);
    if (read && pid > 0 && pid != getpid() &&
        (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
      return static_cast<pid_t>(pid);
  }
  return 0;
}

// Puts the port's settings back, once the bytes written have gone at the
// bridge's rate; calls nothing that a signal handler may not call.  A port
// that went away cannot be put back, and needs not be.
void putBack(const PortAsFound& port) {
  for (int look = 0; look < kDrainLooks; ++look) {
    int queued = 0;
    if (ioctl(port.fd, TIOCOUTQ, &queued) != 0 || queued == 0) break;
    poll(nullptr, 0, kDrainLookMilliseconds);
  }
  if (port.lowLatencyAdded) ioctl(port.fd, TIOCSSERIAL, &port.serial);
  ioctl(port.fd, TCSETS2, &port.mode);
}

// An ending signal's action: the empty frame that makes the bridge stop
// and release the lines, where it was asked for, then the settings back.
void onEndingSignal(std::intptr_t context) {
  static const char stop[2] = {0, 0};
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto* port = reinterpret_cast<const PortAsFound*>(context);
  if (port->stop.load()) {
    ssize_t ignored = write(port->fd, stop, sizeof stop);
    (void)ignored;
  }
  putBack(*port);
}

static_assert(std::atomic<bool>::is_always_lock_free);

bool wentAway(int error) { return error == EIO || error == ENODEV || error == ENXIO; }

std::string linesText(std::uint8_t pulled) {
  if (pulled == (BRIDGE_ONE_BIT_PULLED | BRIDGE_ZERO_BIT_PULLED)) return "both lines";
  if (pulled == BRIDGE_ONE_BIT_PULLED) return "the one-bit line";
  if (pulled == BRIDGE_ZERO_BIT_PULLED) return "the zero-bit line";
  return "a line";
}

OpenFailure openFailure(const std::string& path, int error) {
  std::string reason = std::strerror(error);
  if (error == EACCES || error == EPERM)
    return {"cannot open " + path + ": " + reason,
            "add yourself to the " + portGroup(path) + " group (sudo adduser $USER " +
                portGroup(path) + "), then log in again",
            error};
  if (error == EBUSY || error == EWOULDBLOCK)
    return {path + " is in use by another program",
            "end the program that holds it (fuser -v " + path + " names it)", error};
  if (error == ENOENT)
    return {"no serial port " + path, "is the bridge plugged in? ls /dev/serial/by-id lists them",
            error};
  if (wentAway(error))
    return {"cannot open " + path + ": " + reason, "is the bridge still plugged in?", error};
  return {"cannot open " + path + ": " + reason, "check the port's name", error};
}

}  // namespace

std::vector<std::uint8_t> encodeFrame(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> whole(body.begin(), body.end());
  std::uint16_t sum = check(body);
  whole.push_back(static_cast<std::uint8_t>(sum));
  whole.push_back(static_cast<std::uint8_t>(sum >> 8));
  std::vector<std::uint8_t> out;
  out.reserve(whole.size() + whole.size() / 254 + 2);
  std::size_t codeAt = out.size();
  out.push_back(1);
  for (std::uint8_t byte : whole) {
    if (byte == 0 || out[codeAt] == 0xFF) {
      codeAt = out.size();
      out.push_back(1);
      if (byte == 0) continue;
    }
    out.push_back(byte);
    ++out[codeAt];
  }
  out.push_back(0);
  return out;
}

bool decodeFrame(std::span<const std::uint8_t> encoded, std::vector<std::uint8_t>& body) {
  body.clear();
  std::size_t k = 0;
  while (k < encoded.size()) {
    std::uint8_t code = encoded[k++];
    if (code == 0 || k + code - 1 > encoded.size()) return false;
    for (std::uint8_t n = 1; n < code; ++n) {
      if (encoded[k] == 0) return false;
      body.push_back(encoded[k++]);
    }
    if (code != 0xFF && k < encoded.size()) body.push_back(0);
  }
  if (body.size() < 4 || check(body) != 0) return false;
  body.resize(body.size() - 2);
  return true;
}

Client::Client(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

Client::~Client() {
  release();
  if (found_) {
    // No moment between the action's end and the settings put back.
    EndingSignalsHeld held;
    disarmOnSignals(signalSlot_);
    putBack(*found_);
  }
  close(fd_);
}

std::unique_ptr<Client> Client::open(const std::string& path, OpenFailure& failure,
                                     double helloSeconds) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    failure = openFailure(path, errno);
    return nullptr;
  }
  std::unique_ptr<Client> client(new Client(fd, path));
  if (!isatty(fd)) {
    failure = {path + " is not a serial port", "name the bridge's port, such as /dev/ttyUSB0", 0};
    return nullptr;
  }
  // One program at a time: the kernel refuses other opens, and a program
  // that opened it before this one holds its lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
    failure = openFailure(path, errno == EWOULDBLOCK ? EBUSY : errno);
    return nullptr;
  }
  if (pid_t holder = lockFileHolder(path); holder != 0) {
    failure = openFailure(path, EBUSY);
    failure.finding += " (process " + std::to_string(holder) + ")";
    return nullptr;
  }
  termios2 mode{};
  if (ioctl(fd, TCGETS2, &mode) != 0) {
    failure = openFailure(path, errno);
    return nullptr;
  }
  // Whatever the port turns out to be (a user's own terminal, too), it is
  // left as it was found.
  client->found_ = std::make_unique<PortAsFound>();
  client->found_->fd = fd;
  client->found_->mode = mode;
  client->signalSlot_ =
      armOnSignals(onEndingSignal, reinterpret_cast<std::intptr_t>(client->found_.get()));
  mode.c_iflag = 0;
  mode.c_oflag = 0;
  mode.c_lflag = 0;
  mode.c_cflag = static_cast<tcflag_t>(CS8 | CREAD | CLOCAL | BOTHER);
  mode.c_ispeed = mode.c_ospeed = BRIDGE_BAUD;
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  if (ioctl(fd, TCSETS2, &mode) != 0) {
    failure = openFailure(path, errno);
    return nullptr;
  }
  // The USB-serial drivers hold bytes back for a while unless asked not
  // to; a pseudo-terminal has no such setting.
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
    client->found_->serial = serial;
    bool already = (static_cast<unsigned>(serial.flags) & ASYNC_LOW_LATENCY) != 0;
    serial.flags = static_cast<int>(static_cast<unsigned>(serial.flags) | ASYNC_LOW_LATENCY);
    client->lowLatency_ = ioctl(fd, TIOCSSERIAL, &serial) == 0;
    client->found_->lowLatencyAdded = client->lowLatency_ && !already;
  }
  ioctl(fd, TCFLSH, TCIOFLUSH);
  if (!client->handshake(helloSeconds, failure)) return nullptr;
  return client;
}

bool Client::handshake(double helloSeconds, OpenFailure& failure) {
  // A 0 first ends whatever half frame the bridge holds from before.
  std::vector<std::uint8_t> ask = {0};
  std::uint8_t version[] = {BRIDGE_VERSION, 0};
  std::vector<std::uint8_t> frame = encodeFrame(version);
  ask.insert(ask.end(), frame.begin(), frame.end());
  double start = monotonicSeconds();
  double nextAsk = start;
  std::vector<std::uint8_t> body;
  bool heard = false;
  try {
    while (!heard) {
      double now = monotonicSeconds();
      if (now >= start + helloSeconds) break;
      // A board that resets as its port opens is deaf until its
      // bootloader has given up: ask again now and then.
      if (now >= nextAsk) {
        writeAll(ask);
        nextAsk = now + 1;
      }
      if (!readFrame(body, std::min(nextAsk, start + helloSeconds))) continue;
      heard = body[0] == BRIDGE_HELLO && body.size() == BRIDGE_HELLO_BODY - 2 &&
              std::memcmp(body.data() + 2, BRIDGE_MAGIC, 4) == 0;
    }
  } catch (const Failure& gone) {
    // Only the way to the bridge fails before its hello.
    failure = {goneFinding(gone.error()), kStillPluggedIn, gone.error()};
    return false;
  }
  if (!heard) {
    failure = {"no bridge answers on " + path_,
               std::string("is its firmware flashed? To flash it: ") + kFlashRemedy, 0, true};
    return false;
  }
  hello_ = {body[6],  body[7],
            body[8],  static_cast<std::uint16_t>(body[9] | body[10] << 8),
            body[11], (body[12] & BRIDGE_HELLO_AT_RESET) != 0};
  if (hello_.protocol != BRIDGE_PROTOCOL_VERSION || hello_.mostData == 0 ||
      hello_.bufferSize < BRIDGE_MOST_ENCODED) {
    failure = {"the bridge on " + path_ + " runs firmware " + std::to_string(hello_.major) + "." +
                   std::to_string(hello_.minor) + ", which speaks version " +
                   std::to_string(hello_.protocol) + " of the bridge's protocol; this kit speaks " +
                   std::to_string(BRIDGE_PROTOCOL_VERSION),
               kFlashRemedy, 0};
    return false;
  }
  try {
    ready_ = true;
    clear();
  } catch (const Failure& broken) {
    ready_ = false;
    if (broken.kind() == Failure::Kind::Gone)
      failure = {goneFinding(broken.error()), kStillPluggedIn, broken.error()};
    else
      failure = {stoppedAnswering(), kReplug, broken.error()};
    return false;
  }
  return true;
}

void Client::fail(Failure::Kind kind, const std::string& message, int error) {
  failed_ = true;
  throw Failure(kind, message, error);
}

std::string Client::stoppedAnswering() const {
  return "the bridge on " + path_ + " stopped answering";
}

std::string Client::goneFinding(int error) const {
  return "the bridge on " + path_ + " went away (" + std::strerror(error) + ")";
}

void Client::gone(int error) {
  fail(Failure::Kind::Gone, goneFinding(error) + ": " + kStillPluggedIn, error);
}

void Client::writeAll(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) gone(errno);
    pollfd out{fd_, POLLOUT, 0};
    if (poll(&out, 1, 1000) < 0 && errno != EINTR) gone(errno);
    if ((out.revents & (POLLHUP | POLLERR)) != 0) gone(EIO);
  }
}

bool Client::readFrame(std::vector<std::uint8_t>& body, double deadline) {
  for (;;) {
    auto end = std::find(incoming_.begin(), incoming_.end(), 0);
    while (end != incoming_.end()) {
      std::vector<std::uint8_t> encoded(incoming_.begin(), end);
      incoming_.erase(incoming_.begin(), end + 1);
      if (!encoded.empty() && decodeFrame(encoded, body)) return true;
      end = std::find(incoming_.begin(), incoming_.end(), 0);
    }
    double left = deadline - monotonicSeconds();
    if (left <= 0) return false;
    pollfd in{fd_, POLLIN, 0};
    int ready = poll(&in, 1, static_cast<int>(std::min(left, 1.0) * 1000) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      gone(errno);
    }
    if (ready == 0) continue;
    std::uint8_t buffer[4096];
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      incoming_.insert(incoming_.end(), buffer, buffer + n);
    } else if (n == 0 || (in.revents & (POLLHUP | POLLERR)) != 0) {
      gone(n == 0 ? EIO : (errno == EAGAIN ? EIO : errno));
    } else if (errno != EAGAIN && errno != EINTR) {
      gone(errno);
    }
  }
}

void Client::queue(std::uint8_t kind, std::span<const std::uint8_t> fields, InFlight entry) {
  if (failed_) fail(Failure::Kind::Broken, "the bridge on " + path_ + " failed before");
  std::vector<std::uint8_t> body = {kind, seq_};
  body.insert(body.end(), fields.begin(), fields.end());
  std::vector<std::uint8_t> frame = encodeFrame(body);
  while (!inFlight_.empty() && inFlightBytes_ + frame.size() > hello_.bufferSize) takeAnswer();
  entry.seq = seq_++;
  entry.kind = kind;
  entry.encoded = frame.size();
  entry.exchange = exchange_;
  inFlight_.push_back(entry);
  inFlightBytes_ += frame.size();
  writeAll(frame);
}

double Client::answerBound() const {
  double limit = std::max(firstAnswer_, later_);
  // A bridge that waits for ever on the device is given as long.
  return limit > 0 ? limit + 2 : 1e9;
}

void Client::takeAnswer(double bound) {
  InFlight entry = inFlight_.front();
  std::vector<std::uint8_t> body;
  double deadline = monotonicSeconds() + (bound > 0 ? bound : answerBound());
  for (;;) {
    if (!readFrame(body, deadline)) {
      inFlight_.clear();
      inFlightBytes_ = 0;
      fail(Failure::Kind::Broken, stoppedAnswering() + ": unplug it and plug it in again");
    }
    bool answer = body[0] == BRIDGE_ANSWER && body.size() == BRIDGE_ANSWER_BODY - 2;
    bool data = body[0] == BRIDGE_DATA && body.size() >= BRIDGE_DATA_HEAD;
    bool measured = body[0] == BRIDGE_MEASURED && body.size() == BRIDGE_MEASURED_BODY - 2;
    // An answer to a frame of this client's comes in order; anything else
    // (an earlier hello, a stop's answer: whoever stopped the bridge has
    // ended) is not for it.  A clear never fails, so a failure before its
    // answer came before it; any other frame's failure may carry the
    // number the bridge expected instead of the frame's.
    if (!answer && !data && !measured) continue;
    if (body[2] == BRIDGE_ABORTED && !measured) continue;
    if (entry.kind == BRIDGE_CLEAR) {
      if (answer && body[1] == entry.seq && body[2] == BRIDGE_DONE) break;
      continue;
    }
    if (body[1] == entry.seq || (!measured && body[2] != BRIDGE_DONE)) break;
  }
  inFlight_.pop_front();
  inFlightBytes_ -= entry.encoded;
  if (body[0] == BRIDGE_MEASURED) {
    reactions_ = {ticksToSeconds(get32(body.data() + 2)), ticksToSeconds(get32(body.data() + 6))};
    return;
  }
  std::uint8_t status = body[2];
  linesPulled_ = body[3];
  const std::uint8_t* detail = body.data() + 4;
  switch (status) {
    case BRIDGE_DONE:
      if (body[0] == BRIDGE_DATA) {
        if (body.size() != BRIDGE_DATA_HEAD + entry.count)
          fail(Failure::Kind::Broken, "the bridge on " + path_ + " answered with " +
                                          std::to_string(body.size() - BRIDGE_DATA_HEAD) +
                                          " bytes where " + std::to_string(entry.count) +
                                          " were asked for: " + kFlashRemedy);
        std::copy(body.begin() + BRIDGE_DATA_HEAD, body.end(), entry.reply);
        reactions_.slowestReaction = ticksToSeconds(get32(body.data() + 8));
      }
      if (entry.gone != nullptr && *entry.gone) (*entry.gone)(entry.runEnd);
      return;
    case BRIDGE_TIMED_OUT:
      fail(Failure::Kind::TimedOut,
           noAnswer(entry.exchange, detail[3]) +
               "is the device on, and the cable plugged in at the bridge on " + path_ + "?");
    // As the bit engine on a port would see it: no acknowledgment, in time.
    case BRIDGE_LINE_STUCK:
      fail(Failure::Kind::TimedOut,
           noAnswer(entry.exchange, detail[3]) + linesText(detail[2]) +
               " of the link stays pulled: switch the device off and on, and check the cable at "
               "the bridge on " +
               path_);
    case BRIDGE_OVERRUN:
      fail(Failure::Kind::Broken, "the bridge on " + path_ +
                                      " lost bytes from this computer at the " + entry.exchange +
                                      ": is another program writing to the port?");
    case BRIDGE_BAD_FRAME:
      fail(Failure::Kind::Broken, "the bridge on " + path_ + " received a damaged frame at the " +
                                      entry.exchange + ": check the USB cable, and send again");
    default:
      fail(Failure::Kind::Broken, "the bridge on " + path_ + " refused the " + entry.exchange +
                                      " (status " + std::to_string(status) + ")");
  }
}

std::string Client::noAnswer(const char* exchange, std::uint8_t later) const {
  return std::string("no answer from the device to the ") + exchange + " within " +
         secondsText(later != 0 ? later_ : firstAnswer_) + " s: ";
}

void Client::drain() {
  while (!inFlight_.empty()) takeAnswer();
}

void Client::setTimeouts(double firstAnswer, double later) {
  firstAnswer_ = firstAnswer;
  later_ = later;
  std::vector<std::uint8_t> fields;
  put32(fields, milliseconds(firstAnswer));
  put32(fields, milliseconds(later));
  queue(BRIDGE_TIMEOUTS, fields, {});
}

void Client::send(std::span<const std::uint8_t> bytes, const Gone& gone) {
  std::size_t most = std::min<std::size_t>(hello_.mostData, BRIDGE_MOST_DATA);
  for (std::size_t at = 0; at < bytes.size(); at += most) {
    std::size_t count = std::min(most, bytes.size() - at);
    InFlight entry{};
    entry.runEnd = at + count;
    entry.gone = &gone;
    queue(BRIDGE_SEND, bytes.subspan(at, count), entry);
  }
  // What is told as gone has gone: the run ends with its last answer.
  drain();
}

void Client::receive(std::span<std::uint8_t> reply, const Gone& gone) {
  std::size_t most = std::min<std::size_t>(hello_.mostData, BRIDGE_MOST_DATA);
  for (std::size_t at = 0; at < reply.size(); at += most) {
    std::size_t count = std::min(most, reply.size() - at);
    InFlight entry{};
    entry.runEnd = at + count;
    entry.reply = reply.data() + at;
    entry.count = count;
    entry.gone = &gone;
    std::uint8_t asked = static_cast<std::uint8_t>(count);
    queue(BRIDGE_RECEIVE, std::span(&asked, 1), entry);
  }
  drain();
}

bool Client::release(double boundSeconds) noexcept {
  if (!ready_) return false;
  // After a failure the bridge has released the lines and refuses to
  // drive them; whatever is in flight is answered in order, the failures
  // of those frames with the rest.
  try {
    failed_ = false;
    queue(BRIDGE_RELEASE, {}, {});
    while (!inFlight_.empty()) {
      try {
        takeAnswer(boundSeconds);
      } catch (const Failure& failure) {
        if (inFlight_.empty() || failure.kind() == Failure::Kind::Gone) return false;
        failed_ = false;
      }
    }
    return linesPulled_ == 0;
  } catch (...) {
    return false;
  }
}

void Client::clear() {
  inFlight_.clear();
  inFlightBytes_ = 0;
  failed_ = false;
  std::uint8_t body[] = {BRIDGE_CLEAR, seq_};
  InFlight entry{};
  entry.seq = seq_++;
  entry.kind = BRIDGE_CLEAR;
  entry.encoded = encodeFrame(body).size();
  entry.exchange = exchange_;
  inFlight_.push_back(entry);
  inFlightBytes_ = entry.encoded;
  writeAll(encodeFrame(body));
  drain();
}

Reactions Client::reactions() {
  queue(BRIDGE_PACE, {}, {});
  drain();
  return reactions_;
}

void Client::stopOnSignals() { found_->stop.store(true); }

}  // namespace bridge
