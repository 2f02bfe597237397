#include "tests/simulated_pc.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern char** environ;

#include "common/clock.h"
#include "link/parports.h"
#include "link/port_os.h"
#include "wire/lines.h"
#include "wire/wire.h"

namespace simulated_pc {
namespace {

constexpr int kFirstFd = 1000;

struct OpenNode {
  int fd = -1;
  int number = 0;
  bool exclusive = false;
  bool claimed = false;
};

// The device on the other end of a wire, in another process.
class WireEnd : public DeviceEnd {
 public:
  explicit WireEnd(std::unique_ptr<wire::Wire> link)
      : link_(std::move(link)), publisher_(link_->publisher()) {}
  // Published at once, and without a call a signal handler may not make.
  void pcDrove(std::uint8_t value) override {
    deviceWoken_ = wire::Wire::publish(publisher_, value) ? 1 : 0;
    answerDue_ = 1;
  }
  // A real device answers on hardware of its own; this one is a process
  // that may share the PC's processor, where the PC's polls would keep it
  // from answering.  Once the PC has read the same drive a few times over
  // while an answer to its last drive is due, each further read waits on
  // the wire as the wire's own waits do: it spins while the device runs
  // elsewhere, and otherwise lets it run.  A device that has answered waits
  // for the PC, and the PC's reads then wait for nothing.  So does a device
  // that has gone to sleep on the PC's count since the PC's last drive: it
  // has read that drive and will not answer it, as at the turn the PC holds
  // after a reply, where a read that waited would make the hold last a
  // millisecond a read.  A device that the drive woke may still be waiting
  // for a processor to read it: it counts as asleep again once it has been
  // seen awake, or once the PC has waited the longest wait on it.
  std::uint8_t drive(std::uint8_t) override {
    std::uint8_t value = link_->peer();
    if (value == last_ && answerDue_ != 0 && ++unchanged_ > kTightReads) {
      double now = monotonicSeconds();
      if (unchanged_ == kTightReads + 1) waitStarted_ = now;
      bool asleep = link_->peerAsleep();
      if (!asleep) deviceWoken_ = 0;
      if (asleep && (deviceWoken_ == 0 || now - waitStarted_ >= kLongestWait)) {
        answerDue_ = 0;
        return value;
      }
      link_->pause(static_cast<std::uint32_t>(unchanged_ - kTightReads - 1), now - waitStarted_,
                   kLongestWait);
      value = link_->peer();
    }
    if (value != last_) {
      last_ = value;
      unchanged_ = 0;
      answerDue_ = 0;
    }
    return value;
  }

 private:
  static constexpr int kTightReads = 16;
  static constexpr double kLongestWait = 0.001;
  std::unique_ptr<wire::Wire> link_;
  wire::Wire::Publisher publisher_;
  std::uint8_t last_ = lines::kReleased;
  int unchanged_ = 0;
  double waitStarted_ = 0;
  volatile std::sig_atomic_t answerDue_ = 0;
  volatile std::sig_atomic_t deviceWoken_ = 0;  // by the PC's last drive, and not seen awake since
};

struct State {
  Config config;
  int logFd = -1;
  std::vector<std::string> lines;
  std::unique_ptr<WireEnd> wireEnd;
  DeviceEnd* device = nullptr;
  std::vector<OpenNode> nodes;
  int nextFd = kFirstFd;
  // Direct I/O.
  bool granted = false;
  unsigned grantedFrom = 0;
  unsigned grantedCount = 0;
  // The lines.
  std::uint8_t data = lines::kReleased;
  std::uint8_t deviceDrive = lines::kReleased;
  bool wasAsserted[2] = {false, false};
  int riseLeft[2] = {0, 0};
  bool holdDevice = false;
  std::uint32_t noise = 12345;
  long dataWrites = 0;
  long dataAttempts = 0;
  long statusReads = 0;
  long statusAttempts = 0;
  // A device with a pace of its own: what it has taken of the PC's drive.
  std::uint8_t seen = lines::kReleased;
  std::uint8_t noticed = lines::kReleased;  // after the reads it needs
  std::uint8_t candidate = lines::kReleased;
  int inARow = 0;
  long readsSinceChange = 0;
  long long lastLook = 0;
};

State* current = nullptr;

void record(State& state, const std::string& line) {
  state.lines.push_back(line);
  if (state.logFd >= 0) {
    std::string text = line + "\n";
    if (::write(state.logFd, text.data(), text.size()) < 0) {
    }
  }
}

void violation(State& state, const std::string& what) {
  record(state, "violation: " + what);
  std::fprintf(stderr, "simulated PC: violation: %s\n", what.c_str());
}

long long lookIndex(const State& state) {
  const Config& config = state.config;
  double microseconds =
      config.accessMicroseconds > 0
          ? static_cast<double>(state.dataWrites + state.statusReads) * config.accessMicroseconds
          : monotonicSeconds() * 1e6;
  return static_cast<long long>(microseconds / config.paceMicroseconds);
}

void start(const Config& config) {
  delete current;
  current = new State;
  State& state = *current;
  state.config = config;
  if (!config.ioportsGiven) state.config.ioports = ioportsFor(config.ports);
  if (!config.log.empty())
    state.logFd = ::open(config.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  state.device = config.device;
  if (state.device == nullptr && !config.wire.empty()) {
    std::string error;
    if (auto link = wire::Wire::attach(config.wire, error)) {
      state.wireEnd = std::make_unique<WireEnd>(std::move(link));
      state.device = state.wireEnd.get();
    } else {
      violation(state, "no device end: " + error);
    }
  }
  if (state.config.paceMicroseconds > 0) state.lastLook = lookIndex(state);
}

State& state() {
  if (current == nullptr) start(fromEnvironment());
  return *current;
}

const Port* portNumbered(int number) {
  for (const auto& port : state().config.ports)
    if (port.number == number) return &port;
  return nullptr;
}

// /dev/parportN of a port the simulated kernel knows: its number, else -1.
int nodeNumber(const char* path) {
  constexpr const char* kPrefix = "/dev/parport";
  if (std::strncmp(path, kPrefix, std::strlen(kPrefix)) != 0) return -2;
  char* end = nullptr;
  long number = std::strtol(path + std::strlen(kPrefix), &end, 10);
  if (end == path + std::strlen(kPrefix) || *end != '\0') return -1;
  const Port* port = portNumbered(static_cast<int>(number));
  return port != nullptr && port->node ? port->number : -1;
}

OpenNode* openNode(int fd) {
  for (auto& node : state().nodes)
    if (node.fd == fd) return &node;
  return nullptr;
}

int fail(int error) {
  errno = error;
  return -1;
}

// A paced device looks at the lines at the moments that have come since the
// PC's last port access: all through them the PC's drive was state.data.
void deviceLooks(State& state) {
  const Config& config = state.config;
  long long looks = 1;
  if (config.paceMicroseconds > 0) {
    long long index = lookIndex(state);
    looks = index - state.lastLook;
    if (looks <= 0) return;
    state.lastLook = index;
  }
  if (state.readsSinceChange >= config.noticeReads) state.noticed = state.data;
  if (state.noticed == state.candidate) {
    state.inARow = static_cast<int>(std::min<long long>(state.inARow + looks, 1 << 20));
  } else {
    state.candidate = state.noticed;
    state.inARow = static_cast<int>(std::min<long long>(looks, 1 << 20));
  }
  if (state.inARow >= config.looksToNotice && state.seen != state.candidate) {
    state.seen = state.candidate;
    state.device->pcDrove(state.seen);
  }
  // One step of the handshake per access at most, however many looks came
  // since the last: the kit assumes that the device holds each of its
  // drives until the PC has read it (see simulated_pc.h).
  state.deviceDrive = state.device->drive(state.seen);
}

// The PC lets the port go: from now on its drive stays as it is, and a
// device with a pace sees it at its next look.
void deviceSeesTheLast(State& state) {
  if (!state.config.paced() || state.device == nullptr || state.seen == state.data) return;
  state.seen = state.data;
  state.device->pcDrove(state.seen);
}

void driveData(State& state, std::uint8_t value) {
  bool paced = state.config.paced() && state.device != nullptr;
  if (paced) deviceLooks(state);
  if (value != state.data) state.readsSinceChange = 0;
  state.data = value;
  ++state.dataWrites;
  if (state.device != nullptr && !paced) state.device->pcDrove(value);
}

std::uint8_t readLines(State& state) {
  ++state.statusReads;
  ++state.readsSinceChange;
  // While a line rises, and at the read where it first reads released, the
  // device has not seen it released yet: its drive stays as it was.
  if (state.config.paced() && state.device != nullptr)
    deviceLooks(state);
  else if (!state.holdDevice && state.device != nullptr)
    state.deviceDrive = state.device->drive(state.data);
  // The PC's drive, with the lines still rising shown as pulled.
  std::uint8_t shown = state.data;
  bool rising = false;
  const bool asserted[2] = {
      lines::pullsOneBitLine(state.data) || lines::pullsOneBitLine(state.deviceDrive),
      lines::pullsZeroBitLine(state.data) || lines::pullsZeroBitLine(state.deviceDrive)};
  constexpr std::uint8_t kPulledBy[2] = {0xFE, 0xFD};  // drive bit 0: one-bit line; bit 1: zero-bit
  for (int k = 0; k < 2; ++k) {
    if (state.wasAsserted[k] && !asserted[k]) state.riseLeft[k] = state.config.riseReads;
    if (asserted[k]) state.riseLeft[k] = 0;
    state.wasAsserted[k] = asserted[k];
    if (state.riseLeft[k] > 0) {
      --state.riseLeft[k];
      shown &= kPulledBy[k];
      rising = true;
    }
  }
  state.holdDevice = rising;
  state.noise = state.noise * 1103515245u + 12345u;
  return lines::pcStatus(static_cast<std::uint8_t>(state.noise >> 16), shown, state.deviceDrive);
}

bool validData(State& state, std::uint8_t value) {
  if (value == 1 || value == 2 || value == 3) return true;
  violation(state, "wrote " + std::to_string(value) + " to the data register");
  return false;
}

int parseErrno(const std::string& name) {
  struct Name {
    const char* text;
    int value;
  };
  static const Name kNames[] = {{"EACCES", EACCES}, {"EPERM", EPERM},   {"ENOENT", ENOENT},
                                {"ENXIO", ENXIO},   {"EBUSY", EBUSY},   {"EIO", EIO},
                                {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}, {"ENODEV", ENODEV}};
  for (const auto& entry : kNames)
    if (name == entry.text) return entry.value;
  return 0;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

}  // namespace

std::uint8_t InstantDevice::drive(std::uint8_t pc) {
  switch (phase_) {
    case Phase::Idle:
      if (pc == lines::kPullOneBitLine || pc == lines::kPullZeroBitLine) {
        bool one = pc == lines::kPullOneBitLine;
        if (one) byteIn_ |= static_cast<std::uint8_t>(1u << bitsIn_);
        if (++bitsIn_ == 8) {
          received.push_back(byteIn_);
          bitsIn_ = 0;
          byteIn_ = 0;
        }
        own_ = one ? lines::kPullZeroBitLine : lines::kPullOneBitLine;
        phase_ = Phase::Acknowledging;
      } else if (pc == lines::kReleased && !toSend.empty()) {
        bit_ = (toSend.front() >> bitsOut_) & 1;
        own_ = bit_ ? lines::kPullOneBitLine : lines::kPullZeroBitLine;
        phase_ = Phase::Sending;
      }
      break;
    case Phase::Acknowledging:
      if (pc == lines::kReleased) {
        own_ = lines::kReleased;
        phase_ = Phase::Idle;
      }
      break;
    case Phase::Sending:
      if (pc == (bit_ ? lines::kPullZeroBitLine : lines::kPullOneBitLine)) {
        own_ = lines::kReleased;
        phase_ = Phase::Released;
      }
      break;
    case Phase::Released:
      if (pc == lines::kReleased) {
        if (++bitsOut_ == 8) {
          bitsOut_ = 0;
          toSend.pop_front();
        }
        phase_ = Phase::Idle;
      }
      break;
  }
  return own_;
}

void configure(const Config& config) { start(config); }

namespace {

// A setting the simulated PC does not know ends the program: a test that
// misspells one would otherwise run against another PC than it meant.
[[noreturn]] void badSetting(const std::string& what) {
  std::fprintf(stderr, "simulated PC: %s\n", what.c_str());
  std::exit(kBadSetting);
}

long wholeNumber(const std::string& name, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || value < 0)
    badSetting(name + ": " + text + " is not a whole number");
  return value;
}

double decimalNumber(const std::string& name, const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(value >= 0))
    badSetting(name + ": " + text + " is not a number");
  return value;
}

int errnoNamed(const std::string& name, const std::string& text) {
  int value = parseErrno(text);
  if (value == 0) badSetting(name + ": no errno is named " + text);
  return value;
}

void readPorts(const std::string& text, Config& config) {
  for (const auto& entry : split(text, ',')) {
    auto fields = split(entry, ':');
    if (fields.size() < 2) badSetting("ORVO_SIM_PORTS: " + entry + " is not N:BASE[:...]");
    Port port;
    port.number = static_cast<int>(wholeNumber("ORVO_SIM_PORTS", fields[0]));
    port.base = static_cast<std::uint16_t>(wholeNumber("ORVO_SIM_PORTS", fields[1]));
    for (std::size_t k = 2; k < fields.size(); ++k) {
      const std::string& field = fields[k];
      if (field == "nonode")
        port.node = false;
      else if (field == "noproc")
        port.listed = false;
      else if (field.rfind("open=", 0) == 0)
        port.openFault = errnoNamed("ORVO_SIM_PORTS", field.substr(5));
      else if (field.rfind("claim=", 0) == 0)
        port.claimFault = errnoNamed("ORVO_SIM_PORTS", field.substr(6));
      else
        badSetting("ORVO_SIM_PORTS: unknown flag " + field);
    }
    config.ports.push_back(port);
  }
}

void readFaults(const std::string& text, Faults& faults) {
  for (const auto& entry : split(text, ',')) {
    auto equals = entry.find('=');
    std::string name = entry.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : entry.substr(equals + 1);
    if (name == "open")
      faults.open = errnoNamed("ORVO_SIM_FAULTS", value);
    else if (name == "excl")
      faults.excl = errnoNamed("ORVO_SIM_FAULTS", value);
    else if (name == "claim")
      faults.claim = errnoNamed("ORVO_SIM_FAULTS", value);
    else if (name == "ioperm")
      faults.ioperm = errnoNamed("ORVO_SIM_FAULTS", value);
    else if (name == "status")
      faults.statusRead = wholeNumber("ORVO_SIM_FAULTS", value);
    else if (name == "data")
      faults.dataWrite = wholeNumber("ORVO_SIM_FAULTS", value);
    else
      badSetting("ORVO_SIM_FAULTS: unknown fault " + entry);
  }
}

}  // namespace

Config fromEnvironment() {
  Config config;
  for (char** setting = environ; *setting != nullptr; ++setting) {
    std::string entry = *setting;
    if (entry.rfind("ORVO_SIM_", 0) != 0) continue;
    std::string name = entry.substr(0, entry.find('='));
    std::string value = entry.substr(name.size() + 1);
    if (name == "ORVO_SIM_PORTS") {
      readPorts(value, config);
    } else if (name == "ORVO_SIM_IOPORTS") {
      config.ioportsGiven = true;
      config.ioports = value;
    } else if (name == "ORVO_SIM_FAULTS") {
      readFaults(value, config.faults);
    } else if (name == "ORVO_SIM_RISE") {
      config.riseReads = static_cast<int>(wholeNumber(name, value));
    } else if (name == "ORVO_SIM_PACE") {
      auto fields = split(value, ',');
      if (fields.empty() || fields.size() > 2) badSetting(name + ": " + value + " is not P[,N]");
      config.paceMicroseconds = decimalNumber(name, fields[0]);
      if (fields.size() > 1) config.looksToNotice = static_cast<int>(wholeNumber(name, fields[1]));
    } else if (name == "ORVO_SIM_NOTICE") {
      config.noticeReads = static_cast<int>(wholeNumber(name, value));
    } else if (name == "ORVO_SIM_WIRE") {
      config.wire = value;
    } else if (name == "ORVO_SIM_LOG") {
      config.log = value;
    } else {
      badSetting("unknown setting " + name);
    }
  }
  return config;
}

std::string ioportsFor(const std::vector<Port>& ports) {
  std::string text = "0000-0cf7 : PCI Bus 0000:00\n  0000-001f : dma1\n  0020-0021 : pic1\n";
  std::string high = "0d00-ffff : PCI Bus 0000:00\n";
  for (const auto& port : ports) {
    if (!port.listed) continue;
    std::string name = "parport" + std::to_string(port.number);
    unsigned base = port.base;
    for (unsigned from : {base, base + 3, base + 0x400}) {
      unsigned to = from == base + 3 ? base + 7 : from + 2;
      std::string line = "  " + hex4(from) + "-" + hex4(to) + " : " + name + "\n";
      (from < 0xcf8 ? text : high) += line;
    }
  }
  return text + "  03f8-03ff : serial\n0cf8-0cff : PCI conf1\n" + high;
}

Counts counts() {
  State& s = state();
  return {s.dataWrites, s.statusReads, s.data};
}

std::vector<std::string> log() { return state().lines; }

}  // namespace simulated_pc

// The functions of link/port_os.h, as the simulated PC answers them.
namespace port_os {

using simulated_pc::state;

int open(const char* path, int) {
  auto& s = state();
  int number = simulated_pc::nodeNumber(path);
  if (number == -2) {
    simulated_pc::violation(s, std::string("open of ") + path + ", which is not a port");
    return simulated_pc::fail(ENOENT);
  }
  if (number < 0) {
    simulated_pc::record(s, std::string("open ") + path + ": ENOENT");
    return simulated_pc::fail(ENOENT);
  }
  int fault = simulated_pc::portNumbered(number)->openFault;
  if (fault == 0) fault = s.config.faults.open;
  if (fault != 0) {
    simulated_pc::record(s, std::string("open ") + path + ": " + std::strerror(fault));
    return simulated_pc::fail(fault);
  }
  simulated_pc::OpenNode node;
  node.fd = s.nextFd++;
  node.number = number;
  s.nodes.push_back(node);
  simulated_pc::record(s, std::string("open ") + path);
  return node.fd;
}

int close(int fd) {
  auto& s = state();
  simulated_pc::OpenNode* node = simulated_pc::openNode(fd);
  if (node == nullptr) {
    simulated_pc::violation(s, "close of a descriptor that is not open");
    return simulated_pc::fail(EBADF);
  }
  simulated_pc::record(s, node->claimed ? "close releases the port" : "close");
  simulated_pc::deviceSeesTheLast(s);
  for (auto it = s.nodes.begin(); it != s.nodes.end(); ++it)
    if (it->fd == fd) {
      s.nodes.erase(it);
      break;
    }
  return 0;
}

namespace {

using simulated_pc::OpenNode;
using simulated_pc::State;

// PPWDATA and PPRSTATUS, once the port is claimed.
int portAccess(State& s, unsigned long request, void* argument) {
  if (request == PPWDATA) {
    if (++s.dataAttempts == s.config.faults.dataWrite) return simulated_pc::fail(EIO);
    auto value = *static_cast<unsigned char*>(argument);
    if (simulated_pc::validData(s, value)) simulated_pc::driveData(s, value);
    return 0;
  }
  if (++s.statusAttempts == s.config.faults.statusRead) return simulated_pc::fail(EIO);
  *static_cast<unsigned char*>(argument) = simulated_pc::readLines(s);
  return 0;
}

int exclusive(State& s, OpenNode& node) {
  if (node.claimed) {
    simulated_pc::violation(s, "PPEXCL after PPCLAIM");
    return simulated_pc::fail(EINVAL);
  }
  if (s.config.faults.excl != 0) {
    simulated_pc::record(s, std::string("PPEXCL: ") + std::strerror(s.config.faults.excl));
    return simulated_pc::fail(s.config.faults.excl);
  }
  node.exclusive = true;
  simulated_pc::record(s, "PPEXCL");
  return 0;
}

int claim(State& s, OpenNode& node) {
  if (node.claimed) {
    simulated_pc::violation(s, "PPCLAIM twice");
    return simulated_pc::fail(EINVAL);
  }
  if (!node.exclusive) simulated_pc::violation(s, "PPCLAIM without PPEXCL: the port is shared");
  int fault = simulated_pc::portNumbered(node.number)->claimFault;
  if (fault == 0) fault = s.config.faults.claim;
  if (fault != 0) {
    simulated_pc::record(s, std::string("PPCLAIM: ") + std::strerror(fault));
    return simulated_pc::fail(fault);
  }
  node.claimed = true;
  simulated_pc::record(s, "PPCLAIM");
  return 0;
}

int release(State& s, OpenNode& node) {
  if (!node.claimed) {
    simulated_pc::violation(s, "PPRELEASE of a port not claimed");
    return simulated_pc::fail(EINVAL);
  }
  node.claimed = false;
  simulated_pc::record(s, "PPRELEASE with the data register at " + std::to_string(s.data));
  return 0;
}

}  // namespace

int ioctl(int fd, unsigned long request, void* argument) {
  auto& s = state();
  OpenNode* node = simulated_pc::openNode(fd);
  if (node == nullptr) {
    simulated_pc::violation(s, "ioctl on a descriptor that is not open");
    return simulated_pc::fail(EBADF);
  }
  switch (request) {
    case PPWDATA:
    case PPRSTATUS:
      // The kernel answers them with EINVAL until the port is claimed.
      if (!node->claimed) {
        simulated_pc::violation(s, "port access before PPCLAIM");
        return simulated_pc::fail(EINVAL);
      }
      return portAccess(s, request, argument);
    case PPEXCL: return exclusive(s, *node);
    case PPCLAIM: return claim(s, *node);
    case PPRELEASE: return release(s, *node);
    default:
      simulated_pc::violation(s, "ioctl request " + std::to_string(request));
      return simulated_pc::fail(EINVAL);
  }
}

int stat(const char* path, struct stat* info) {
  int number = simulated_pc::nodeNumber(path);
  if (number == -2) return ::stat(path, info);
  if (number < 0) return simulated_pc::fail(ENOENT);
  *info = {};
  info->st_mode = S_IFCHR | 0660;
  info->st_rdev = makedev(99, static_cast<unsigned>(number));
  return 0;
}

int ioperm(unsigned long from, unsigned long count, int on) {
  auto& s = state();
  std::string call = "ioperm 0x" + simulated_pc::hex4(static_cast<unsigned>(from)) + " " +
                     std::to_string(count) + (on ? " on" : " off");
  if (on && s.config.faults.ioperm != 0) {
    simulated_pc::record(s, call + ": " + std::strerror(s.config.faults.ioperm));
    return simulated_pc::fail(s.config.faults.ioperm);
  }
  if (on) {
    s.granted = true;
    s.grantedFrom = static_cast<unsigned>(from);
    s.grantedCount = static_cast<unsigned>(count);
  } else {
    s.granted = false;
    simulated_pc::deviceSeesTheLast(s);
  }
  simulated_pc::record(s, call);
  return 0;
}

namespace {

// The backend reads only the status register and writes only the data
// register, both inside what ioperm granted.
bool grantedAccess(simulated_pc::State& s, const char* what, std::uint16_t port, unsigned offset) {
  std::string access = std::string(what) + " 0x" + simulated_pc::hex4(port);
  if (!s.granted || port < s.grantedFrom || port >= s.grantedFrom + s.grantedCount) {
    simulated_pc::violation(s, access + " outside the range ioperm granted");
    return false;
  }
  if (port != s.grantedFrom + offset) {
    simulated_pc::violation(s, access + ": the wrong register");
    return false;
  }
  return true;
}

}  // namespace

std::uint8_t inb(std::uint16_t port) {
  auto& s = state();
  if (!grantedAccess(s, "inb", port, 1)) return 0xFF;
  return simulated_pc::readLines(s);
}

void outb(std::uint8_t value, std::uint16_t port) {
  auto& s = state();
  if (!grantedAccess(s, "outb", port, 0)) return;
  if (simulated_pc::validData(s, value)) simulated_pc::driveData(s, value);
}

int readTextFile(const std::string& path, std::string& text) {
  auto& s = state();
  if (path == "/proc/ioports") {
    text = s.config.ioports;
    return 0;
  }
  const std::string prefix = std::string(kParportDir) + "/parport";
  const std::string suffix = "/base-addr";
  if (path.rfind(prefix, 0) == 0 && path.size() > prefix.size() + suffix.size() &&
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    std::string digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    const simulated_pc::Port* port = digits.find_first_not_of("0123456789") == std::string::npos
                                         ? simulated_pc::portNumbered(std::atoi(digits.c_str()))
                                         : nullptr;
    if (port == nullptr || !port->listed) return ENOENT;
    text = std::to_string(port->base) + "\t" + std::to_string(port->base + 0x400) + "\n";
    return 0;
  }
  simulated_pc::violation(s, "read of " + path);
  return ENOENT;
}

int listDirectory(const std::string& path, std::vector<std::string>& names) {
  auto& s = state();
  if (path != kParportDir) {
    simulated_pc::violation(s, "listing of " + path);
    return ENOENT;
  }
  names = {"default"};
  for (const auto& port : s.config.ports)
    if (port.listed) names.push_back("parport" + std::to_string(port.number));
  if (names.size() == 1) return ENOENT;
  return 0;
}

}  // namespace port_os
