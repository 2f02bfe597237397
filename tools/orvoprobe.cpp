// orvoprobe: the moment before a transfer.  Which parallel ports there are
// and whether this user can have them; for one port, the way the senders
// reach it, how its lines rest, and whether a device answers.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/host/client.h"
#include "bridge/host/serial_ports.h"
#include "common/clock.h"
#include "common/exit_status.h"
#include "common/files.h"
#include "common/help.h"
#include "common/say.h"
#include "common/signals.h"
#include "common/wrap.h"
#include "link/link_kinds.h"
#include "link/port_text.h"
#include "packets/packet.h"
#include "ports/parports.h"
#include "ports/ports.h"
#include "wire/lines.h"

namespace {

// Long enough for a device that is on, short enough for a person waiting.
constexpr double kReadyCheckSeconds = 2;
// A bridge answers its version request in milliseconds; a board whose
// opening resets it may take longer, and orvoprobe PORT waits for it.
constexpr double kBridgeHelloSeconds = 1;
// The lines are read a few times over a tenth of a second: a line that
// flickers is driven by something, not resting.
constexpr int kRestReads = 10;
constexpr unsigned kRestSpacingMilliseconds = 10;

void usage() { std::fprintf(stderr, "Usage : orvoprobe [--device] [PORT]\n"); }

// The port texts the probe takes: a device (a text with a '/'), or a whole
// I/O address in C syntax that fits the 16 bits of one.
bool isPortText(const char* text) {
  return isPortPath(text) || portAddress(text, PortTextRule::Strict).has_value();
}

// How the probe lays out what it found: the finding, then its remedy on a
// line of its own, each said once and wrapped within kColumns.
constexpr std::size_t kColumns = 80;
constexpr const char* kFindingIndent = "  ";
constexpr const char* kRemedyMark = "  -> ";
constexpr const char* kRemedyIndent = "     ";

// Words of text, filled into rows of kColumns, the first after `first`, the
// others after `rest`; a path too long for a row is broken after a '/'.
std::string wrapped(const std::string& text, const char* first, const char* rest) {
  std::vector<std::string> words = wordsOf(text);
  if (words.empty()) return std::string(first) + "\n";
  words.front().insert(0, first);
  return wrapWords(words, rest, kColumns, LongWords::BreakAfterSlash);
}

// A row of its own, and the rows it runs on to.
void printRow(const std::string& text) {
  std::fputs(wrapped(text, "", kFindingIndent).c_str(), stdout);
}

// Prints "head: " and the diagnosis, laid out: what could not be done (or
// else the first finding) on the head's row, and every finding and remedy
// after it on rows of its own.  A remedy that repeats one already given is
// left out.
void printFinding(const std::string& head, const Diagnosis& diagnosis) {
  std::vector<Said> said = diagnosis.said;
  std::string first = head + ":";
  if (!diagnosis.subject.empty()) {
    first += " " + diagnosis.subject;
  } else if (!said.empty() && !said.front().finding.empty()) {
    first += " " + said.front().finding;
    said.front().finding.clear();
  }
  std::string out = wrapped(first, "", kFindingIndent);
  std::vector<std::string> remedies;
  for (const Said& each : said) {
    if (!each.finding.empty()) out += wrapped(each.finding, kFindingIndent, kFindingIndent);
    if (each.remedy.empty()) continue;
    bool repeated = false;
    for (const std::string& given : remedies)
      repeated = repeated || given.find(each.remedy) != std::string::npos;
    if (repeated) continue;
    remedies.push_back(each.remedy);
    out += wrapped(each.remedy, kRemedyMark, kRemedyIndent);
  }
  std::fputs(out.c_str(), stdout);
}

// The USB serial ports, and whether a bridge answers on each.  Each gets one
// version request; a port that gives no hello within kBridgeHelloSeconds
// gets nothing more.  True when a bridge answered.
// The findings go in findings, to be printed after the parallel ports.
bool listBridges(std::vector<std::pair<std::string, Diagnosis>>& findings) {
  bool anyBridge = false;
  for (const bridge::SerialPort& port : bridge::listUsbSerialPorts()) {
    std::string head = port.node + " (" + bridge::describeUsb(port) + ")";
    bridge::OpenFailure failure;
    auto client = bridge::Client::open(port.node, failure, kBridgeHelloSeconds);
    if (client) {
      const bridge::Hello& hello = client->hello();
      findings.emplace_back(head, Diagnosis("a bridge, firmware " + std::to_string(hello.major) +
                                            "." + std::to_string(hello.minor) + ", buffer " +
                                            std::to_string(hello.bufferSize) + " bytes"));
      anyBridge = true;
    } else if (failure.silent) {
      findings.emplace_back(head, Diagnosis("no bridge answers"));
    } else {
      findings.emplace_back(head, Diagnosis(failure.finding, failure.remedy));
    }
  }
  return anyBridge;
}

// The parallel ports and whether this user can have them: true when one is
// usable.
bool listParallel(bool anyBridge) {
  std::vector<ParallelPort> ports = listParallelPorts();
  if (ports.empty() && anyBridge) {
    std::printf("No parallel port is known to this system (%s lists none).\n", kParportDir);
    return false;
  }
  if (ports.empty()) {
    std::printf(
        "No parallel port is known to this system: %s lists none.\n"
        "  -> load the drivers with sudo modprobe parport_pc ppdev; a port on a PCI or\n"
        "     PCIe card then shows up there too, its base address in\n"
        "     %s/parportN/base-addr (in decimal) and in lspci -v\n"
        "  -> or use the virtual link, which needs no port: start orvosim WIRE, then\n"
        "     run the senders with ORVO_LINK=WIRE\n"
        "  -> or use the USB bridge, a board that stands in for the port: see\n"
        "     orvolink-bridge(7)\n",
        kParportDir, kParportDir);
    return false;
  }
  bool anyUsable = false;
  for (const ParallelPort& port : ports) {
    if (!port.baseKnown) {
      printFinding(port.node, Diagnosis(std::string("its base address cannot be read from ") +
                                            kParportDir + "/" + port.name + "/base-addr (" +
                                            std::strerror(port.baseErrno) + ")",
                                        "load its driver with sudo modprobe parport_pc"));
      continue;
    }
    Diagnosis why;
    bool usable = openPpdevPort(port.node, why) != nullptr;
    anyUsable = anyUsable || usable;
    printFinding(port.node + " at " + hexAddress(port.base),
                 usable ? Diagnosis("this user can open and claim it") : why);
  }
  return anyUsable;
}

int listPorts() {
  std::vector<std::pair<std::string, Diagnosis>> bridges;
  bool anyBridge = listBridges(bridges);
  bool anyUsable = listParallel(anyBridge);
  for (const auto& [head, finding] : bridges) printFinding(head, finding);
  return anyUsable || anyBridge ? EXIT_USABLE : EXIT_UNUSABLE;
}

// Opens the port the way the senders do: ORVO_LINK first, whatever the
// command line says, else the port argument (the default port without one).
// asked is the port as the findings name it.
std::unique_ptr<ByteLink> openAsTheSendersDo(const char* portText, const LinkSettings& settings,
                                             std::string& asked, Diagnosis& error) {
  auto choice = selectPort(portText, settings, error);
  if (!choice) {
    asked = portText;
    return nullptr;
  }
  asked = choice->named;
  return openLink(*choice, settings.timeouts, error);
}

// The two link bits of the status register with the PC's side released;
// nothing when they change while they are read.
std::optional<std::uint8_t> restingLines(ByteLink& link) {
  std::uint8_t first = link.readLines();
  for (int k = 1; k < kRestReads; ++k) {
    sleepMilliseconds(kRestSpacingMilliseconds);
    if (link.readLines() != first) return std::nullopt;
  }
  return first;
}

Diagnosis heldAsserted(const char* line) {
  return Diagnosis::of(std::string(line) + " is held asserted",
                       "the device is busy, or the line is shorted")
      .also({"", "turn the device off and on"});
}

Diagnosis restFinding(std::optional<std::uint8_t> rest) {
  if (!rest)
    return Diagnosis::of("they keep changing", "something else drives them")
        .also({"", "is a transfer running?"});
  switch (*rest) {
    case lines::kBothLines: return Diagnosis("both released, the idle state");
    case lines::kZeroBitLine: return heldAsserted("the one-bit line (Paper end, status bit 5)");
    case lines::kOneBitLine: return heldAsserted("the zero-bit line (Select, status bit 4)");
    default:
      return Diagnosis::of("both lines are held asserted",
                           "a short, or a cable to something that is not the device");
  }
}

// Keeps the bytes of the device's reply, in hexadecimal, and shows nothing.
class ReplyConsole : public Console {
 public:
  std::string reply;
  void packetStarts(Step) override {}
  void packetEnds(Step) override {}
  void replyStarts(Step) override { inReply_ = true; }
  void byte(std::uint8_t Octet) override {
    if (!inReply_) return;
    char text[4];
    std::snprintf(text, sizeof text, reply.empty() ? "%02X" : " %02X", Octet);
    reply += text;
  }
  void blockCount(std::int32_t) override {}
  void figure(int, std::int32_t) override {}
  void dataEnds(std::int32_t) override {}
  void beforeWait() override { flushStandardOutput(); }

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

int probePort(const char* portText, bool askDevice, const LinkSettings& settings) {
  if (!settings.namedLink.empty() && portText != nullptr)
    printRow("ORVO_LINK names " + settings.namedLink +
             ": the senders use it, whatever the port argument says");

  std::string asked;
  Diagnosis error;
  auto opened = openAsTheSendersDo(portText, settings, asked, error);
  if (!opened) {
    printFinding("Port " + asked + " cannot be had", error);
    return EXIT_UNUSABLE;
  }
  printRow("Port " + asked + ": " + opened->describe());
  flushStandardOutput();

  // From here on every way out, a signal included, leaves the lines released.
  ByteLink& link = *opened;
  link.releaseOnSignals();
  link.release();
  const char* finding = "Lines at rest";
  try {
    printFinding(finding, restFinding(restingLines(link)));
    finding = "Device";
    if (!askDevice) {
      std::printf("%s: not asked (--device sends it a ready check)\n", finding);
      return EXIT_USABLE;
    }
    flushStandardOutput();
    ReplyConsole console;
    Clock& clock = monotonicClock();
    double started = clock.now();
    headerOnlyExchange(link, console, Step::FirstReady, FIRST_READY_ID);
    double answered = clock.now() - started;
    // The turn the senders hold before their next packet, so that the device
    // sees its last bit acknowledged here too.
    link.settle();
    std::printf("%s: answered the ready check in %.2f s (%s)\n", finding, answered,
                console.reply.c_str());
    printPace(link.pace());
    return EXIT_USABLE;
  } catch (const LinkTimeout& failure) {
    link.release();
    printFinding(finding, failure.diagnosis());
    return EXIT_NO_DEVICE;
  } catch (const PortFailure& failure) {
    // A port that fails a read or a write cannot carry a transfer either.
    link.release();
    printFinding(finding, failure.diagnosis());
    return EXIT_UNUSABLE;
  }
}

}  // namespace

const std::string kHelp =
    std::string(
        "Usage: orvoprobe [--device] [PORT]\n"
        "Without arguments, lists the parallel ports and whether this user can have them,\n"
        "and the USB serial ports with whether a bridge answers on each (one version\n"
        "request each, 1 s).\n"
        "With PORT, or with --device alone (the port 0x378, as for the senders), opens it\n"
        "as kadrix and peloran would and reports the way they reach it and how its lines\n"
        "rest.\n"
        "  PORT      an I/O address in C syntax (0x378), a device such as\n"
        "            /dev/parport0, or a bridge's serial port, such as /dev/ttyUSB0\n"
        "  --device  also sends a ready check and says whether the device answers (2 s)\n") +
    kHelpAndVersionHelp +
    "Environment:\n"
    "  ORVO_LINK     the link the senders use instead of PORT: a wire file of\n"
    "                orvosim, or a device such as /dev/parport0; set, it is what is\n"
    "                probed\n"
    "  ORVO_TIMEOUT  seconds --device waits for the answer; 0 waits for ever\n"
    "  ORVO_WIRE_OWNER  the user whose wire may be probed although it is not this\n"
    "                user's\n"
    "Exit status: 0 the port is usable (and the device answered); 1 the port is\n"
    "  usable but no device answered; 2 the port cannot be had or failed, or bad\n"
    "  arguments; 128+N ended by signal N.\n"
    "See orvoprobe(1) and orvolink(7).\n";

static int run(int argc, char** argv) {
  openMissingStandardStreams();
  if (auto status = answerHelpOrVersion(argc, argv, "orvoprobe", kHelp.c_str())) return *status;
  bool askDevice = false;
  const char* portText = nullptr;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--device") == 0) {
      askDevice = true;
    } else if (argv[k][0] == '-' || portText != nullptr) {
      usage();
      return EXIT_UNUSABLE;
    } else {
      portText = argv[k];
    }
  }
  if (portText != nullptr && !isPortText(portText)) {
    sayOnStderr(
        "orvoprobe: \"%s\" is not a port\n"
        "  -> give an I/O address in C syntax up to 0xffff (0x378, 632, 01170), or a\n"
        "     device such as /dev/parport0\n",
        portText);
    usage();
    return EXIT_UNUSABLE;
  }
  LinkSettings settings;
  settings.timeouts = {kReadyCheckSeconds, kReadyCheckSeconds};
  if (!readLinkSettings("orvoprobe", settings)) return EXIT_UNUSABLE;
  if (portText == nullptr && !askDevice && settings.namedLink.empty()) return listPorts();
  return probePort(portText, askDevice, settings);
}

int main(int argc, char** argv) {
  endInOrderOnTerminate("orvoprobe", EXIT_OUT_OF_MEMORY);
  return withStandardOutputChecked("orvoprobe", run(argc, argv));
}
