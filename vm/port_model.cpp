// Preloaded into QEMU (LD_PRELOAD), it stands behind the guest's parallel
// port.  QEMU's parallel chardev passes every register access of the guest on
// as ppdev calls on a host node; this library answers those calls on a node
// of its own name, models the port's registers, and plays orvosim's device on
// the link lines behind them.
//
//   ORVO_VM_NODE     the node QEMU is given (-chardev parallel,path=NODE);
//                    it need not exist
//   ORVO_VM_CONTROL  a QEMU pipe chardev's path (PATH.in and PATH.out), the
//                    guest's serial line to the device's keeper
//   ORVO_VM_OUT      the directory for each case's report and saved bytes
//
// The guest says "arm NAME [SETTING...]" before each case: the device of the
// case before is ended, its report written as NAME.report (and what it
// received as NAME.saved), and a fresh device takes the lines as they stand.
// The keeper answers "armed NAME".  "done" ends the device and writes its
// report at once, and is answered "done NAME" (again, when it is repeated).  The settings are
// timeout=SECONDS, pace=MICROSECONDS, stall=AT[,SECONDS] and vanish=AT, with
// AT as orvosim writes it (byte:N, packet:N).
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/clock.h"
#include "device/fault_syntax.h"
#include "device/paced_lines.h"
#include "vm/port_lines.h"

namespace {

template <typename Call>
Call next(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

PortRegisters port;
std::atomic<int> portFd{-1};

// The device's time: the real clock, until the guest moves on to its next
// case; from then on every wait of the device is over at once, so that a
// device left waiting on a sender that is gone ends and reports.  Each read
// then leaps far ahead of the one before: a wait that began after the end
// must run out too.
class CaseClock : public DeviceClock {
 public:
  double now() override { return monotonicSeconds() + (over_ ? 1e6 * ++leaps_ : 0.0); }
  void sleep(double seconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [this] { return over_.load(); });
  }
  std::uint32_t pollsPerRead() const override { return 64; }
  // A paced device that spun between its looks would take the processor
  // from the guest on a busy host.  With the device thread's timer slack cut
  // (run()), an idle host ends a sleep within microseconds of its time; a
  // busy one may end it late, and a look more than a period late then
  // reads the lines' memory, as after any time the device did not run.
  double shortestSleep() const override { return 40e-6; }
  void end() {
    std::lock_guard<std::mutex> lock(mutex_);
    over_ = true;
    changed_.notify_all();
  }
  bool over() const { return over_; }

 private:
  std::atomic<bool> over_{false};
  std::atomic<std::uint32_t> leaps_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// False, with the setting in error, for one the keeper does not know.
bool parseSetting(const std::string& setting, DeviceOptions& options, double& paceSeconds,
                  std::string& error) {
  auto equals = setting.find('=');
  std::string key = setting.substr(0, equals);
  std::string value = equals == std::string::npos ? "" : setting.substr(equals + 1);
  Fault fault;
  if (key == "timeout" || key == "pace") {
    double number = std::atof(value.c_str());
    if (number <= 0) {
      error = setting;
      return false;
    }
    if (key == "timeout")
      options.timeoutSeconds = number;
    else
      paceSeconds = number / 1e6;
    return true;
  }
  const FaultSyntax* syntax = faultNamed(key);
  if (syntax == nullptr || !parseFault(*syntax, value, fault)) {
    error = setting;
    return false;
  }
  options.faults.push_back(fault);
  return true;
}

// One case's device, on a thread of its own.
class CaseDevice {
 public:
  CaseDevice(std::string name, DeviceOptions options, double paceSeconds, const std::string& outDir)
      : name_(std::move(name)),
        options_(std::move(options)),
        base_(outDir + "/" + name_),
        writesBefore_(port.dataWrites()),
        lines_(port),
        paced_(lines_, paceSeconds, clock_),
        device_(paceSeconds > 0 ? static_cast<DeviceLines&>(paced_) : lines_) {
    save_ = std::fopen((base_ + ".saved").c_str(), "wb");
    thread_ = std::thread([this] { run(); });
  }

  const std::string& name() const { return name_; }

  // Ends the device, waiting or not, and writes its report.
  ~CaseDevice() {
    clock_.end();
    port.pcDrives().wakeReader();
    thread_.join();
    if (save_ != nullptr) std::fclose(save_);
    std::FILE* out = std::fopen((base_ + ".report").c_str(), "w");
    if (out == nullptr) return;
    if (started_) printReport(report_, "", out);
    for (const auto& fault : report_.faults)
      std::fprintf(out, "orvosim: fault: %s\n", fault.c_str());
    // What the guest did on the lines during the case, whether or not a
    // transfer began: a refusal must leave them untouched.
    std::uint8_t last = port.lastData();
    std::fprintf(
        out, "data writes: %u\nlast data: 0x%02X, %s\n", port.dataWrites() - writesBefore_, last,
        (last & lines::kReleased) == lines::kReleased ? "both lines released" : "a line pulled");
    std::fclose(out);
  }

 private:
  void run() {
    prctl(PR_SET_TIMERSLACK, 1000UL);  // nanoseconds
    lines_.drive(lines::kReleased);
    // A transfer starts from both lines released: the sender releases them
    // first, unless they are released already.
    while (lines_.pcDrive() != lines::kReleased)
      if (clock_.over())
        return;
      else
        clock_.sleep(0.0002);
    started_ = true;
    report_ = runDevice(device_, options_, save_, clock_);
  }

  std::string name_;
  DeviceOptions options_;
  std::string base_;
  std::uint32_t writesBefore_;
  CaseClock clock_;
  PortLines lines_;
  PacedLines paced_;
  DeviceLines& device_;  // the lines as the device sees them: paced, or every change
  std::FILE* save_ = nullptr;
  bool started_ = false;
  TransferReport report_;
  std::thread thread_;
};

void keepCases(std::string control, std::string outDir) {
  auto openReal = next<int (*)(const char*, int, ...)>("open");
  int fromGuest = openReal((control + ".out").c_str(), O_RDWR | O_CLOEXEC);
  int toGuest = openReal((control + ".in").c_str(), O_RDWR | O_CLOEXEC);
  if (fromGuest < 0 || toGuest < 0) {
    std::fprintf(stderr, "port_model: cannot open the pipes of %s: %s\n", control.c_str(),
                 std::strerror(errno));
    return;
  }
  std::unique_ptr<CaseDevice> device;
  std::string ended = "-";  // the name of the last device ended
  std::string line;
  char c = 0;
  while (read(fromGuest, &c, 1) == 1) {
    if (c == '\r') continue;
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    std::istringstream words(line);
    line.clear();
    std::string command, name, setting, answer;
    words >> command >> name;
    if (command == "arm" && !name.empty()) {
      device.reset();
      DeviceOptions options;
      std::string error;
      bool known = true;
      double paceSeconds = 0;
      while (known && words >> setting) known = parseSetting(setting, options, paceSeconds, error);
      if (known) {
        device = std::make_unique<CaseDevice>(name, options, paceSeconds, outDir);
        answer = "armed " + name + "\n";
      } else {
        answer = "unknown setting " + error + "\n";
      }
    } else if (command == "done") {
      if (device) ended = device->name();
      device.reset();
      answer = "done " + ended + "\n";
    } else {
      continue;  // the line's noise while the guest set it up
    }
    if (write(toGuest, answer.data(), answer.size()) < 0) break;
  }
}

struct Keeper {
  Keeper() {
    const char* control = std::getenv("ORVO_VM_CONTROL");
    const char* outDir = std::getenv("ORVO_VM_OUT");
    if (control == nullptr || outDir == nullptr) return;
    std::thread(keepCases, std::string(control), std::string(outDir)).detach();
  }
} keeper;

bool isPortNode(const char* path) {
  static const char* node = std::getenv("ORVO_VM_NODE");
  return path != nullptr && node != nullptr && std::strcmp(path, node) == 0;
}

int openPort() {
  // A real descriptor, so that anything else QEMU does with it is harmless.
  int fd = next<int (*)(const char*, int, ...)>("open")("/dev/null", O_RDWR | O_CLOEXEC);
  portFd = fd;
  return fd;
}

int answer(unsigned long request, void* argument) {
  auto byte = static_cast<unsigned char*>(argument);
  switch (request) {
    case PPCLAIM:
    case PPRELEASE:
    case PPEXCL:
    case PPSETMODE:
    case PPNEGOT:
    case PPSETPHASE: return 0;
    case PPWDATA: port.writeData(*byte); return 0;
    case PPRDATA: *byte = port.readData(); return 0;
    case PPRSTATUS: *byte = port.readStatus(); return 0;
    case PPWCONTROL: port.writeControl(*byte); return 0;
    case PPRCONTROL: *byte = port.readControl(); return 0;
    case PPFCONTROL: {
      auto frob = static_cast<ppdev_frob_struct*>(argument);
      port.writeControl(static_cast<std::uint8_t>((port.readControl() & ~frob->mask) ^ frob->val));
      return 0;
    }
    case PPDATADIR: port.setReverse(*static_cast<int*>(argument) != 0); return 0;
    default: errno = ENOTTY; return -1;
  }
}

// The mode an open passes on: only a file it may create has one.
mode_t modeOf(int flags, va_list rest) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(rest, mode_t) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open");
  if (isPortNode(path)) return openPort();
  va_list rest;
  va_start(rest, flags);
  mode_t mode = modeOf(flags, rest);
  va_end(rest);
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  if (isPortNode(path)) return openPort();
  va_list rest;
  va_start(rest, flags);
  mode_t mode = modeOf(flags, rest);
  va_end(rest);
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  if (isPortNode(path)) return openPort();
  va_list rest;
  va_start(rest, flags);
  mode_t mode = modeOf(flags, rest);
  va_end(rest);
  return real(dir, path, flags, mode);
}

int close(int fd) {
  static auto real = next<int (*)(int)>("close");
  if (fd >= 0 && fd == portFd) portFd = -1;
  return real(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  static auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
  va_list rest;
  va_start(rest, request);
  void* argument = va_arg(rest, void*);
  va_end(rest);
  if (fd >= 0 && fd == portFd) return answer(request, argument);
  return real(fd, request, argument);
}

}  // extern "C"
