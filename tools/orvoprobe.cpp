// orvoprobe: the moment before a transfer.  Which parallel ports there are
// and whether this user can have them; for one port, the way the senders
// reach it, how its lines rest, and whether a device answers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/files.h"
#include "common/help.h"
#include "link/backends.h"
#include "link/parports.h"
#include "link/ports.h"
#include "link/session.h"
#include "wire/lines.h"

namespace {

constexpr int kUsable = 0;
constexpr int kNoDevice = 1;
constexpr int kUnusable = 2;

// Long enough for a device that is on, short enough for a person waiting.
constexpr double kReadyCheckSeconds = 2;
// The lines are read a few times over a tenth of a second: a line that
// flickers is driven by something, not resting.
constexpr int kRestReads = 10;
constexpr unsigned kRestSpacingMilliseconds = 10;

constexpr const char* kParportRoot = "/proc/sys/dev/parport";

void usage() { std::fprintf(stderr, "Usage : orvoprobe [--device] [PORT]\n"); }

int listPorts() {
  std::vector<ParallelPort> ports = listParallelPorts();
  if (ports.empty()) {
    std::printf(
        "No parallel port is known to this system: %s lists none.\n"
        "Load the drivers with: sudo modprobe parport_pc ppdev\n"
        "A port on a PCI or PCIe card then shows up there too, its base address in\n"
        "%s/parportN/base-addr (in decimal) and in lspci -v.\n",
        kParportRoot, kParportRoot);
    return kUnusable;
  }
  bool anyUsable = false;
  for (const ParallelPort& port : ports) {
    if (!port.baseKnown) {
      std::printf("%s: its base address cannot be read from %s/%s/base-addr (%s): load its "
                  "driver with sudo modprobe parport_pc\n",
                  port.node.c_str(), kParportRoot, port.name.c_str(), std::strerror(port.baseErrno));
      continue;
    }
    std::string why;
    bool usable = openPpdevPort(port.node, why) != nullptr;
    anyUsable = anyUsable || usable;
    std::printf("%s at %s: %s\n", port.node.c_str(), hexAddress(port.base).c_str(),
                usable ? "this user can open and claim it" : why.c_str());
  }
  return anyUsable ? kUsable : kUnusable;
}

// Opens the port the way the senders do: ORVO_LINK first, whatever the
// command line says, else the port argument (the default port without one).
// asked is the port as the findings name it.
std::unique_ptr<PortBackend> openAsTheSendersDo(const char* portText, const LinkSettings& settings,
                                                std::string& asked, std::string& error) {
  if (!settings.namedLink.empty()) {
    asked = settings.namedLink;
    return openPortBackend(DEFAULT_PORT, settings.namedLink, error);
  }
  PortChoice choice;
  if (!selectPort(portText, choice, error)) {
    asked = portText;
    return nullptr;
  }
  asked = choice.node.empty() ? hexAddress(choice.base) : choice.node + " at " + hexAddress(choice.base);
  return openPortBackend(choice.base, "", error, choice.node);
}

// The two link bits of the status register with the PC's side released;
// nothing when they change while they are read.
std::optional<std::uint8_t> restingLines(PortBackend& port) {
  std::uint8_t first = port.readStatus() & lines::kBothLines;
  for (int k = 1; k < kRestReads; ++k) {
    sleepMilliseconds(kRestSpacingMilliseconds);
    if ((port.readStatus() & lines::kBothLines) != first) return std::nullopt;
  }
  return first;
}

const char* restFinding(std::optional<std::uint8_t> rest) {
  if (!rest) return "they keep changing: something else drives them (is a transfer running?)";
  switch (*rest) {
    case lines::kBothLines:
      return "both released, the idle state";
    case lines::kZeroBitLine:
      return "the one-bit line (Paper end, status bit 5) is held asserted: the device is busy "
             "(turn it off and on), or the line is shorted";
    case lines::kOneBitLine:
      return "the zero-bit line (Select, status bit 4) is held asserted: the device is busy "
             "(turn it off and on), or the line is shorted";
    default:
      return "both lines are held asserted: a short, or a cable to something that is not the "
             "device";
  }
}

// Keeps the bytes of the device's reply, in hexadecimal.
class ReplyConsole : public ProgressConsole {
 public:
  std::string reply;
  void replyStarts(Step) override { inReply_ = true; }
  void byte(std::uint8_t Octet) override {
    if (!inReply_) return;
    char text[4];
    std::snprintf(text, sizeof text, reply.empty() ? "%02X" : " %02X", Octet);
    reply += text;
  }

 private:
  bool inReply_ = false;
};

// How fast the device reacts, and how long the link holds the turn from a
// reply to the next packet for it: the figures to look at when a device is
// slow or a cable long.
void printPace(const DevicePace& pace) {
  std::printf("Device pace: slowest reaction %.0f us, turn held %.0f us\n",
              pace.slowestReactionSeconds * 1e6, pace.lastHoldSeconds * 1e6);
}

int probePort(const char* portText, bool askDevice) {
  LinkSettings settings;
  settings.timeouts = {kReadyCheckSeconds, kReadyCheckSeconds};
  if (!readLinkSettings("orvoprobe", settings)) return kUnusable;
  if (!settings.namedLink.empty() && portText != nullptr)
    std::printf("ORVO_LINK names %s: the senders use it, whatever the port argument says\n",
                settings.namedLink.c_str());

  std::string asked;
  std::string error;
  auto port = openAsTheSendersDo(portText, settings, asked, error);
  if (!port) {
    std::printf("Port %s cannot be had: %s\n", asked.c_str(), error.c_str());
    return kUnusable;
  }
  std::printf("Port %s: %s\n", asked.c_str(), port->describe().c_str());
  std::fflush(stdout);

  // From here on every way out, a signal included, leaves the lines released.
  Link link(std::move(port), settings.timeouts);
  link.releaseOnSignals();
  releaseLines();
  const char* finding = "Lines at rest";
  try {
    std::printf("%s: %s\n", finding, restFinding(restingLines(link.port())));
    finding = "Device";
    if (!askDevice) {
      std::printf("%s: not asked (--device sends it a ready check)\n", finding);
      return kUsable;
    }
    std::fflush(stdout);
    ReplyConsole console;
    double started = monotonicSeconds();
    headerOnlyExchange(link, console, Step::FirstReady, FIRST_READY_ID);
    double answered = monotonicSeconds() - started;
    // The turn the senders hold before their next packet, so that the device
    // sees its last bit acknowledged here too.
    link.holdTurnIfDue();
    std::printf("%s: answered the ready check in %.2f s (%s)\n", finding, answered,
                console.reply.c_str());
    printPace(link.pace());
    return kUsable;
  } catch (const LinkTimeout& failure) {
    releaseLines();
    std::printf("%s: %s\n", finding, failure.what());
    return kNoDevice;
  } catch (const PortFailure& failure) {
    // A port that fails a read or a write cannot carry a transfer either.
    releaseLines();
    std::printf("%s: %s\n", finding, failure.what());
    return kUnusable;
  }
}

}  // namespace

constexpr const char* kHelp =
    "Usage: orvoprobe [--device] [PORT]\n"
    "Without PORT, lists the parallel ports and whether this user can have them.\n"
    "With PORT, opens it as kadrix and peloran would and reports the way they reach\n"
    "it and how its lines rest.\n"
    "  PORT      an I/O address in C syntax (0x378), or a device such as /dev/parport0\n"
    "  --device  also sends a ready check and says whether the device answers (2 s)\n"
    "Environment:\n"
    "  ORVO_LINK     the link the senders use instead of PORT: a wire file of orvosim,\n"
    "                or a device such as /dev/parport0; set, it is what is probed\n"
    "  ORVO_TIMEOUT  seconds --device waits for the answer; 0 waits for ever\n"
    "Exit status: 0 the port is usable (and the device answered); 1 the port is\n"
    "  usable but no device answered; 2 the port cannot be had or failed, or bad\n"
    "  arguments; 128+N ended by signal N.\n"
    "See orvoprobe(1) and orvolink(7).\n";

static int run(int argc, char** argv) {
  openMissingStandardStreams();
  if (auto status = answerHelpOrVersion(argc, argv, "orvoprobe", kHelp)) return *status;
  bool askDevice = false;
  const char* portText = nullptr;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--device") == 0) {
      askDevice = true;
    } else if (argv[k][0] == '-' || portText != nullptr) {
      usage();
      return kUnusable;
    } else {
      portText = argv[k];
    }
  }
  const char* namedLink = std::getenv("ORVO_LINK");
  bool linkNamed = namedLink != nullptr && *namedLink != '\0';
  if (portText == nullptr && !askDevice && !linkNamed) return listPorts();
  return probePort(portText, askDevice);
}

int main(int argc, char** argv) { return withStandardOutputChecked("orvoprobe", run(argc, argv)); }
