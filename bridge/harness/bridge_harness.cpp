// The bridge in simulation: simavr runs the built firmware on an ATmega328P
// at 16 MHz, its PB0 and PB1 tied as open-collector lines with pull-ups to
// the PC side of a wire, whose device is orvosim's own, and its UART on a
// pseudo-terminal that a host opens as it would /dev/ttyUSB0.
//
//   bridge_harness [--real-time] [--reset-on-open] [--link PATH] FIRMWARE.elf WIRE
//
// It prints "pty PATH" once the terminal is there, and, on SIGUSR1 and at its
// end, "lines: ..." with what the bridge drives; on SIGUSR2, "cycle N,
// answers K in C cycles": the AVR's clock, and the device's answers to the
// bridge's changes so far with the AVR's cycles they took, so that a bench
// can time a transfer and the device in the AVR's own time;
// with ORVO_HARNESS_SPEED set, how fast it simulated, on stderr at its end.  A pin driven high is a
// fault of the firmware: it prints "driven high: PBn" and ends with status 3.
// A wire that orvosim removes at the end of its transfer is attached again
// when the next one is made at the same path.  SIGTERM and SIGINT end it.
#include <fcntl.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "wire/lines.h"
#include "wire/wire.h"

extern "C" {
#include <avr_ioport.h>
#include <avr_uart.h>
#include <sim_avr.h>
#include <sim_elf.h>
#include <sim_irq.h>
}

namespace {

constexpr std::uint32_t kFrequency = 16000000;
// ATmega328P data addresses of port B.
constexpr std::size_t kDdrB = 0x24;
constexpr std::size_t kPortB = 0x25;
// Instructions between looks at the terminal, the wire file and the clock:
// about 250 us of the AVR's time.
constexpr int kInstructionsPerLook = 2048;
// How long a bootloader waits after a reset before it starts the firmware.
constexpr double kBootloaderSeconds = 0.5;

volatile sig_atomic_t endAsked = 0;
volatile sig_atomic_t linesAsked = 0;
volatile sig_atomic_t cycleAsked = 0;

void onEnd(int) { endAsked = 1; }
void onLines(int) { linesAsked = 1; }
void onCycle(int) { cycleAsked = 1; }

double systemNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The wall's clock, read at every instruction: the system's takes some 40
// ns a read, the processor's time-stamp counter some 12, and so it is
// that where there is one, counted from a reading of the system's clock.
#if defined(__x86_64__) || defined(__i386__)
struct CounterClock {
  double origin = systemNow();
  std::uint64_t originTicks = __rdtsc();
  double secondsPerTick = 0;
  CounterClock() {
    // The counter's rate, against the system's clock over 20 ms.
    double end = origin + 0.02;
    double now = origin;
    while ((now = systemNow()) < end) {
    }
    secondsPerTick = (now - origin) / static_cast<double>(__rdtsc() - originTicks);
  }
};
const CounterClock counterClock;

double wallNow() {
  return counterClock.origin +
         static_cast<double>(__rdtsc() - counterClock.originTicks) * counterClock.secondsPerTick;
}
#else
double wallNow() { return systemNow(); }
#endif

struct Harness {
  avr_t* avr = nullptr;
  int master = -1;
  std::string wirePath;
  std::unique_ptr<wire::Wire> link;
  bool realTime = false;
  bool resetOnOpen = false;
  bool hostOpen = false;
  // The host's bytes not yet taken by the UART, and the bridge's not yet
  // written to the terminal.
  std::deque<std::uint8_t> toBridge;
  std::vector<std::uint8_t> toHost;
  bool uartReady = true;
  bool fed = false;  // a byte went to the UART since the AVR fell asleep
  avr_irq_t* uartInput = nullptr;
  avr_irq_t* pinInput[2] = {nullptr, nullptr};
  std::uint8_t pcDrive = lines::kReleased;  // what the bridge drives, in the wire's encoding
  int pinLevels = -1;                       // what the AVR reads on PB0 and PB1
  // The real-time hold: the wall time and cycle it counts from, and the
  // wall time the simulation stood still for the device since.
  double wallStart = 0;
  avr_cycle_count_t cycleStart = 0;
  double pausedWall = 0;
  // How long a change takes to the device and its answer back, as the
  // changes that a device answered at once took: what of a slower
  // device's answer is the simulation's, not the device's.
  double transit = 0.25e-6;
  // The device's answers to the bridge's changes, and the cycles they
  // took: from the cycle of the change not answered yet.
  unsigned long long answers = 0;
  unsigned long long answerCycles = 0;
  avr_cycle_count_t changedAt = 0;
  bool awaitingAnswer = false;
  double bootUntil = 0;  // in the bootloader until then, after a reset on open
  std::uint8_t deviceDrive = lines::kReleased;
  // The cycle the AVR began to see deviceDrive, and whether the bridge has
  // driven the lines since.
  avr_cycle_count_t deviceDriveSince = 0;
  bool bridgeDroveSince = false;
  // For ORVO_HARNESS_SPEED: when it started, the cycles slept, and the
  // wall time the AVR waited for the wall: none means that the simulation
  // could not keep up.
  double started = wallNow();
  avr_cycle_count_t sleptCycles = 0;
  double heldWall = 0;
};

Harness* harness = nullptr;

void flushToHost(Harness& h) {
  std::size_t done = 0;
  while (done < h.toHost.size()) {
    ssize_t n = write(h.master, h.toHost.data() + done, h.toHost.size() - done);
    if (n <= 0) break;  // nobody reads the terminal: what it cannot take is lost, as on a cable
    done += static_cast<std::size_t>(n);
  }
  h.toHost.clear();
}

void onUartOutput(avr_irq_t*, std::uint32_t value, void* param) {
  auto& h = *static_cast<Harness*>(param);
  h.toHost.push_back(static_cast<std::uint8_t>(value));
  if (value == 0 || h.toHost.size() >= 256) flushToHost(h);
}

void onXon(avr_irq_t*, std::uint32_t, void* param) {
  static_cast<Harness*>(param)->uartReady = true;
}
void onXoff(avr_irq_t*, std::uint32_t, void* param) {
  static_cast<Harness*>(param)->uartReady = false;
}

void feedUart(Harness& h) {
  while (h.uartReady && !h.toBridge.empty()) {
    std::uint8_t byte = h.toBridge.front();
    h.toBridge.pop_front();
    avr_raise_irq(h.uartInput, byte);
    h.fed = true;
  }
}

// After each change of the bridge's drive, the simulation stands still
// while a device on the wire answers within kReactionPause: the time a
// change takes from one process to the other is the simulation's, not the
// device's, and a device that answers at once is instant to the AVR.  A
// slower device's answer costs the AVR all of its time but the transit:
// the wait stands for that much only, and the AVR catches up the rest.
// Half a microsecond: some two or more of the round trips between two
// processes here, and so little that a device that answers within it
// (a paced one that happened to look just then) gains little.
constexpr double kReactionPause = 0.5e-6;

// The device's drives reach the AVR one at a time, when the harness runs.
// One that the device made while the harness had no processor comes late,
// with the AVR's time stood still meanwhile, and the device's next may be
// right behind it: shown for a cycle or two, it would pass between two of
// the firmware's reads of its pins, though the device held it on the wire
// for all that time.  So the AVR sees each drive of the device at least
// this long, enough for the firmware's slowest wait (a read of the pins
// every 25 cycles or so) to read it twice, unless the bridge drove the
// lines meanwhile: the device may answer that at once.
constexpr avr_cycle_count_t kShortestDeviceDrive = 64;

// Takes the device's next drive from the wire, if it may come yet;
// returns whether it changed.
bool takeDeviceDrive(Harness& h) {
  if (!h.bridgeDroveSince && h.avr->cycle - h.deviceDriveSince < kShortestDeviceDrive) return false;
  std::uint8_t next = h.link->peer();
  if (next == h.deviceDrive) return false;
  h.deviceDrive = next;
  h.deviceDriveSince = h.avr->cycle;
  h.bridgeDroveSince = false;
  return true;
}

void awaitDeviceReaction(Harness& h) {
  double start = wallNow();
  double now = start;
  bool answered = false;
  while (now - start < kReactionPause) {
    if (takeDeviceDrive(h)) {
      answered = true;
      break;
    }
    now = wallNow();
  }
  double waited = now - start;
  if (answered) {
    h.awaitingAnswer = false;
    ++h.answers;
    h.transit += (waited - h.transit) / 64;
    h.pausedWall += waited;
  } else {
    h.pausedWall += std::min(waited, h.transit);
  }
}

// The lines as both ends drive them, into the AVR's pins: a line reads low
// while either end pulls it, else the pull-up holds it high.
void updatePins(Harness& h) {
  std::uint8_t ddr = h.avr->data[kDdrB];
  std::uint8_t port = h.avr->data[kPortB];
  std::uint8_t high = ddr & port & 0x03;
  if (high != 0) {
    std::printf("driven high: PB%d\n", (high & 0x01) ? 0 : 1);
    std::fflush(stdout);
    std::exit(3);
  }
  std::uint8_t pulls = ddr & static_cast<std::uint8_t>(~port) & 0x03;
  std::uint8_t drive = static_cast<std::uint8_t>(lines::kReleased & ~pulls);
  if (h.link && takeDeviceDrive(h) && h.awaitingAnswer) {
    h.awaitingAnswer = false;
    ++h.answers;
    h.answerCycles += h.avr->cycle - h.changedAt;
  }
  if (drive != h.pcDrive) {
    h.pcDrive = drive;
    h.changedAt = h.avr->cycle;
    h.awaitingAnswer = true;
    h.bridgeDroveSince = true;
    if (h.link) {
      h.link->drive(drive);
      awaitDeviceReaction(h);
    }
  }
  std::uint8_t device = h.link ? h.deviceDrive : lines::kReleased;
  int levels = (lines::pullsOneBitLine(drive) || lines::pullsOneBitLine(device) ? 0 : 1) |
               (lines::pullsZeroBitLine(drive) || lines::pullsZeroBitLine(device) ? 0 : 2);
  if (levels != h.pinLevels) {
    int changed = h.pinLevels < 0 ? 3 : levels ^ h.pinLevels;
    h.pinLevels = levels;
    for (int pin = 0; pin < 2; ++pin)
      if (changed & (1 << pin)) avr_raise_irq(h.pinInput[pin], (levels >> pin) & 1);
  }
}

void printLines(const Harness& h) {
  bool one = lines::pullsOneBitLine(h.pcDrive);
  bool zero = lines::pullsZeroBitLine(h.pcDrive);
  std::printf("lines: %s\n", one && zero ? "both pulled"
                             : one       ? "one-bit line pulled"
                             : zero      ? "zero-bit line pulled"
                                         : "released");
  std::fflush(stdout);
}

void attachWire(Harness& h) {
  if (h.link && !h.link->removed()) return;
  if (access(h.wirePath.c_str(), F_OK) != 0) return;
  Diagnosis error;
  auto link = wire::Wire::attach(h.wirePath, error);
  if (!link) return;  // half made, or still held: the next look tries again
  h.link = std::move(link);
  h.deviceDrive = lines::kReleased;
  h.link->drive(h.pcDrive);
}

// The terminal, the wire, the host's opening and closing of the terminal.
void look(Harness& h, int waitMilliseconds) {
  pollfd terminal{h.master, POLLIN, 0};
  int ready = poll(&terminal, 1, waitMilliseconds);
  bool open = ready >= 0 && (terminal.revents & POLLHUP) == 0;
  if (open && !h.hostOpen && h.resetOnOpen) {
    // As a board whose serial chip's DTR resets the processor: its
    // bootloader then waits a while for a new firmware, and what the host
    // sends meanwhile is lost.
    avr_reset(h.avr);
    h.toBridge.clear();
    h.pinLevels = -1;
    h.uartReady = true;
    h.bootUntil = wallNow() + kBootloaderSeconds;
  }
  h.hostOpen = open;
  if (ready > 0 && (terminal.revents & POLLIN) != 0) {
    std::uint8_t buffer[512];
    ssize_t n = read(h.master, buffer, sizeof buffer);
    for (ssize_t k = 0; k < n; ++k) h.toBridge.push_back(buffer[k]);
  }
  feedUart(h);
  flushToHost(h);
  attachWire(h);
  updatePins(h);
  if (linesAsked) {
    linesAsked = 0;
    printLines(h);
  }
  if (cycleAsked) {
    cycleAsked = 0;
    std::printf("cycle %llu, answers %llu in %llu cycles\n",
                static_cast<unsigned long long>(h.avr->cycle), h.answers, h.answerCycles);
    std::fflush(stdout);
  }
}

// Asleep, the AVR waits for an interrupt; its time passes as the host's
// does, so the wait is spent on the terminal.  A byte from the host ends
// it, as its interrupt wakes the AVR: simavr adds the whole sleep to the
// AVR's clock once this returns (and a cycle), so what was not slept is
// taken off first.  Sleeping to the end instead, the bridge answered a
// host that had let it fall asleep up to 16 ms late.
void onSleep(avr_t* avr, avr_cycle_count_t howLong) {
  Harness& h = *harness;
  double start = wallNow();
  double until = start + static_cast<double>(howLong) / kFrequency;
  h.fed = false;
  for (;;) {
    double left = until - wallNow();
    int milliseconds = left > 0 ? static_cast<int>(left * 1000) : 0;
    look(h, milliseconds > 5 ? 5 : milliseconds);
    if (h.fed || endAsked || left <= 0) break;
  }
  auto slept = static_cast<avr_cycle_count_t>((wallNow() - start) * kFrequency);
  if (slept < howLong) {
    avr->cycle -= howLong - slept;
  } else {
    slept = howLong;
  }
  // The clock of a held simulation starts again from here.
  h.wallStart = wallNow();
  h.pausedWall = 0;
  h.cycleStart = avr->cycle + 1 + howLong;
  h.sleptCycles += slept;
}

// Behind the wall by more than this, as when the harness was not given a
// processor for a while, the AVR stood still for that time instead of
// racing to catch up: a board never runs faster than its clock, and a
// paced device would see its waits end early.
constexpr double kMostLag = 20e-6;

// Holds the AVR's time to the wall's: 16 million cycles a second.
void holdToRealTime(Harness& h) {
  double due =
      h.wallStart + h.pausedWall + static_cast<double>(h.avr->cycle - h.cycleStart) / kFrequency;
  double now = wallNow();
  if (now - due > kMostLag) h.pausedWall += now - due;
  if (now >= due) return;
  double from = now;
  while ((now = wallNow()) < due) {
  }
  h.heldWall += now - from;
}

// simavr's own messages go to stderr, and only its errors and warnings:
// stdout carries the harness's lines.
void logToStderr(avr_t*, const int level, const char* format, va_list arguments) {
  if (level > LOG_WARNING) return;
  if (level == LOG_OUTPUT) return;
  std::vfprintf(stderr, format, arguments);
}

int usage() {
  std::fprintf(stderr,
               "usage: bridge_harness [--real-time] [--reset-on-open] [--link PATH] FIRMWARE.elf "
               "WIRE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Harness h;
  harness = &h;
  std::string linkPath;
  int k = 1;
  for (; k < argc && argv[k][0] == '-'; ++k) {
    std::string option = argv[k];
    if (option == "--real-time") {
      h.realTime = true;
    } else if (option == "--reset-on-open") {
      h.resetOnOpen = true;
    } else if (option == "--link" && k + 1 < argc) {
      linkPath = argv[++k];
    } else {
      return usage();
    }
  }
  if (argc - k != 2) return usage();
  const char* firmwarePath = argv[k];
  h.wirePath = argv[k + 1];

  avr_global_logger_set(logToStderr);
  elf_firmware_t firmware{};
  if (elf_read_firmware(firmwarePath, &firmware) != 0) {
    std::fprintf(stderr, "bridge_harness: cannot read the firmware %s\n", firmwarePath);
    return 2;
  }
  h.avr = avr_make_mcu_by_name("atmega328p");
  if (h.avr == nullptr) {
    std::fprintf(stderr, "bridge_harness: simavr has no ATmega328P\n");
    return 2;
  }
  avr_init(h.avr);
  h.avr->log = 0;
  avr_load_firmware(h.avr, &firmware);
  h.avr->frequency = kFrequency;
  h.avr->sleep = onSleep;

  std::uint32_t flags = 0;
  avr_ioctl(h.avr, AVR_IOCTL_UART_SET_FLAGS('0'), &flags);
  h.uartInput = avr_io_getirq(h.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_INPUT);
  avr_irq_register_notify(avr_io_getirq(h.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUTPUT),
                          onUartOutput, &h);
  avr_irq_register_notify(avr_io_getirq(h.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XON), onXon,
                          &h);
  avr_irq_register_notify(avr_io_getirq(h.avr, AVR_IOCTL_UART_GETIRQ('0'), UART_IRQ_OUT_XOFF),
                          onXoff, &h);
  for (int pin = 0; pin < 2; ++pin)
    h.pinInput[pin] = avr_io_getirq(h.avr, AVR_IOCTL_IOPORT_GETIRQ('B'), IOPORT_IRQ_PIN0 + pin);

  h.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (h.master < 0 || grantpt(h.master) != 0 || unlockpt(h.master) != 0) {
    std::fprintf(stderr, "bridge_harness: no pseudo-terminal: %s\n", std::strerror(errno));
    return 2;
  }
  // Raw from the start: a terminal in its default mode would echo the
  // bridge's hello back to it before any host has opened it.
  termios raw{};
  if (tcgetattr(h.master, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(h.master, TCSANOW, &raw);
  }
  std::string slave = ptsname(h.master);
  if (!linkPath.empty()) {
    unlink(linkPath.c_str());
    if (symlink(slave.c_str(), linkPath.c_str()) != 0) {
      std::fprintf(stderr, "bridge_harness: cannot link %s: %s\n", linkPath.c_str(),
                   std::strerror(errno));
      return 2;
    }
  }
  struct sigaction end {};
  end.sa_handler = onEnd;
  sigaction(SIGTERM, &end, nullptr);
  sigaction(SIGINT, &end, nullptr);
  struct sigaction ask {};
  ask.sa_handler = onLines;
  sigaction(SIGUSR1, &ask, nullptr);
  struct sigaction clock {};
  clock.sa_handler = onCycle;
  sigaction(SIGUSR2, &clock, nullptr);
  signal(SIGPIPE, SIG_IGN);

  look(h, 0);
  std::printf("pty %s\n", slave.c_str());
  std::fflush(stdout);
  h.wallStart = wallNow();
  h.cycleStart = h.avr->cycle;
  while (!endAsked) {
    if (h.bootUntil > 0) {
      if (wallNow() < h.bootUntil) {
        look(h, 1);
        h.toBridge.clear();
        continue;
      }
      h.bootUntil = 0;
      h.wallStart = wallNow();
      h.pausedWall = 0;
      h.cycleStart = h.avr->cycle;
    }
    for (int step = 0; step < kInstructionsPerLook; ++step) {
      int state = avr_run(h.avr);
      if (state == cpu_Done || state == cpu_Crashed) {
        std::fprintf(stderr, "bridge_harness: the firmware stopped (state %d)\n", state);
        return 3;
      }
      updatePins(h);
      // The UART takes the next byte as soon as it has room, as a serial
      // chip hands it over.
      if (h.uartReady && !h.toBridge.empty()) feedUart(h);
      // Held at every instruction: in longer steps the AVR would run ahead
      // and then stand still, blind, while a device answers.
      if (h.realTime) holdToRealTime(h);
    }
    look(h, 0);
  }
  printLines(h);
  if (std::getenv("ORVO_HARNESS_SPEED") != nullptr)
    std::fprintf(stderr,
                 "bridge_harness: %.3f s simulated, %.3f s awake, in %.3f s, %.3f s of them held "
                 "back to real time\n",
                 static_cast<double>(h.avr->cycle) / kFrequency,
                 static_cast<double>(h.avr->cycle - h.sleptCycles) / kFrequency,
                 wallNow() - h.started, h.heldWall);
  if (!linkPath.empty()) unlink(linkPath.c_str());
  return 0;
}
