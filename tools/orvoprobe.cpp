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
#include "common/files.h"
#include "common/help.h"
#include "common/signals.h"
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
// A bridge answers its version request in milliseconds; a board whose
// opening resets it may take longer, and orvoprobe PORT waits for it.
constexpr double kBridgeHelloSeconds = 1;
// The lines are read a few times over a tenth of a second: a line that
// flickers is driven by something, not resting.
constexpr int kRestReads = 10;
constexpr unsigned kRestSpacingMilliseconds = 10;

void usage() { std::fprintf(stderr, "Usage : orvoprobe [--device] [PORT]\n"); }

// The port texts the probe takes: a device (a text with a '/'), or a whole
// I/O address in C syntax that fits the 16 bits of one.  The senders read
// theirs as the C library reads a number, up to the first character that is
// not part of it, so that "garbage" is 0x0 there; a probe that said what
// 0x0 is when asked about "garbage" would answer a question nobody asked.
bool isPortText(const char* text) {
  if (isPortPath(text)) return true;
  if (!std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 0);
  return errno == 0 && *end == '\0' && value <= 0xFFFF;
}

// How the probe lays out what it found: the finding, then its remedy on a
// line of its own, each said once and wrapped within kColumns.  The texts
// come from the same places as the senders' one-line messages, which join
// clauses with "; " and ". " and give a remedy after ": " or in brackets.
constexpr std::size_t kColumns = 80;
constexpr const char* kFindingIndent = "  ";
constexpr const char* kRemedyMark = "  -> ";
constexpr const char* kRemedyIndent = "     ";

bool startsWith(const std::string& text, const char* start) {
  return text.compare(0, std::strlen(start), start) == 0;
}

// What a remedy starts with: what to do, or the question to ask oneself.
bool isRemedy(const std::string& text) {
  static const char* const kStarts[] = {"load ",
                                        "join ",
                                        "name ",
                                        "start ",
                                        "give ",
                                        "run ",
                                        "set ",
                                        "end ",
                                        "unload ",
                                        "check ",
                                        "is ",
                                        "turn ",
                                        "to use ",
                                        "sudo ",
                                        "if it is",
                                        "otherwise ",
                                        "only ppdev can work"};
  for (const char* start : kStarts)
    if (startsWith(text, start)) return true;
  return false;
}

// The clauses of a message, split at "; " and ". " outside brackets.
std::vector<std::string> clausesOf(const std::string& text) {
  std::vector<std::string> clauses;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '(') ++depth;
    if (text[k] == ')' && depth > 0) --depth;
    bool end = depth == 0 && (text[k] == ';' || text[k] == '.') &&
               (k + 1 == text.size() || text[k + 1] == ' ');
    if (!end) continue;
    clauses.push_back(text.substr(start, k - start));
    start = k + 2;
  }
  if (start < text.size()) clauses.push_back(text.substr(start));
  // A sentence's capital goes where the sentence becomes a clause; a name
  // in capitals (ORVO_LINK) stays.
  for (auto& clause : clauses)
    if (clause.size() > 1 && std::isupper(static_cast<unsigned char>(clause[0])) &&
        std::islower(static_cast<unsigned char>(clause[1])))
      clause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(clause[0])));
  return clauses;
}

// The first ": " outside brackets, or npos.
std::size_t colonOf(const std::string& text) {
  int depth = 0;
  for (std::size_t k = 0; k + 1 < text.size(); ++k) {
    if (text[k] == '(') ++depth;
    if (text[k] == ')' && depth > 0) --depth;
    if (depth == 0 && text[k] == ':' && text[k + 1] == ' ') return k;
  }
  return std::string::npos;
}

struct Said {
  std::string finding;
  std::string remedy;
};

Said splitRemedy(const std::string& clause) {
  if (isRemedy(clause)) return {"", clause};
  if (std::size_t colon = colonOf(clause);
      colon != std::string::npos && isRemedy(clause.substr(colon + 2)))
    return {clause.substr(0, colon), clause.substr(colon + 2)};
  if (!clause.empty() && clause.back() == ')') {
    std::size_t open = clause.rfind(" (");
    if (open != std::string::npos && isRemedy(clause.substr(open + 2)))
      return {clause.substr(0, open), clause.substr(open + 2, clause.size() - open - 3)};
  }
  return {clause, ""};
}

// Words of text, filled into rows of kColumns, the first after `first`, the
// others after `rest`.
std::string wrapped(const std::string& text, const char* first, const char* rest) {
  std::string out = first;
  std::size_t rowStart = 0;
  std::size_t at = 0;
  bool rowEmpty = true;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (!rowEmpty && out.size() - rowStart + 1 + word.size() > kColumns) {
      out += "\n";
      rowStart = out.size();
      out += rest;
      rowEmpty = true;
    }
    if (!rowEmpty) out += " ";
    out += word;
    rowEmpty = false;
  }
  return out + "\n";
}

// Prints "head: message", laid out: the first clause's subject stays on the
// head's row when the clause goes on to say more after a colon, and every
// finding and remedy after it gets its own rows.  A remedy that repeats one
// already given is left out.
void printFinding(const std::string& head, const std::string& message) {
  std::vector<std::string> clauses = clausesOf(message);
  std::string first = head + ":";
  if (!clauses.empty()) {
    std::size_t colon = colonOf(clauses[0]);
    if (colon != std::string::npos && !isRemedy(clauses[0].substr(colon + 2))) {
      first.append(" ").append(clauses[0], 0, colon);
      clauses[0].erase(0, colon + 2);
    } else if (Said said = splitRemedy(clauses[0]); !said.finding.empty()) {
      first.append(" ").append(said.finding);
      clauses[0] = said.remedy;
    }
  }
  std::string out = wrapped(first, "", kFindingIndent);
  std::vector<std::string> remedies;
  for (const std::string& clause : clauses) {
    if (clause.empty()) continue;
    Said said = splitRemedy(clause);
    if (!said.finding.empty()) out += wrapped(said.finding, kFindingIndent, kFindingIndent);
    if (said.remedy.empty()) continue;
    bool repeated = false;
    for (const std::string& given : remedies)
      repeated = repeated || given.find(said.remedy) != std::string::npos;
    if (repeated) continue;
    remedies.push_back(said.remedy);
    out += wrapped(said.remedy, kRemedyMark, kRemedyIndent);
  }
  std::fputs(out.c_str(), stdout);
}

// The USB serial ports, and whether a bridge answers on each.  Each gets one
// version request; a port that gives no hello within kBridgeHelloSeconds
// gets nothing more.  True when a bridge answered.
// The findings go in findings, to be printed after the parallel ports.
bool listBridges(std::vector<std::pair<std::string, std::string>>& findings) {
  bool anyBridge = false;
  for (const bridge::SerialPort& port : bridge::listUsbSerialPorts()) {
    std::string head = port.node + " (" + bridge::describeUsb(port) + ")";
    bridge::OpenFailure failure;
    auto client = bridge::Client::open(port.node, failure, kBridgeHelloSeconds);
    if (client) {
      const bridge::Hello& hello = client->hello();
      findings.emplace_back(head, "a bridge, firmware " + std::to_string(hello.major) + "." +
                                      std::to_string(hello.minor) + ", buffer " +
                                      std::to_string(hello.bufferSize) + " bytes");
      anyBridge = true;
    } else if (failure.silent) {
      findings.emplace_back(head, "no bridge answers");
    } else {
      findings.emplace_back(head, failure.finding + ": " + failure.remedy);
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
      printFinding(port.node, std::string("its base address cannot be read from ") + kParportDir +
                                  "/" + port.name + "/base-addr (" + std::strerror(port.baseErrno) +
                                  "): load its driver with sudo modprobe parport_pc");
      continue;
    }
    std::string why;
    bool usable = openPpdevPort(port.node, why) != nullptr;
    anyUsable = anyUsable || usable;
    printFinding(port.node + " at " + hexAddress(port.base),
                 usable ? "this user can open and claim it" : why);
  }
  return anyUsable;
}

int listPorts() {
  std::vector<std::pair<std::string, std::string>> bridges;
  bool anyBridge = listBridges(bridges);
  bool anyUsable = listParallel(anyBridge);
  for (const auto& [head, finding] : bridges) printFinding(head, finding);
  return anyUsable || anyBridge ? kUsable : kUnusable;
}

// Opens the port the way the senders do: ORVO_LINK first, whatever the
// command line says, else the port argument (the default port without one).
// asked is the port as the findings name it.
std::unique_ptr<PortBackend> openAsTheSendersDo(const char* portText, const LinkSettings& settings,
                                                std::string& asked, std::string& error) {
  if (!settings.namedLink.empty()) {
    asked = settings.namedLink;
    return openNamedLink(settings.namedLink, error);
  }
  PortChoice choice;
  if (!selectPort(portText, choice, error)) {
    asked = portText;
    return nullptr;
  }
  asked = choice.node.empty() ? hexAddress(choice.base)
                              : choice.node + " at " + hexAddress(choice.base);
  return openChosenPort(choice, error);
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
  if (!rest) return "they keep changing: something else drives them; is a transfer running?";
  switch (*rest) {
    case lines::kBothLines: return "both released, the idle state";
    case lines::kZeroBitLine:
      return "the one-bit line (Paper end, status bit 5) is held asserted: the device is busy, "
             "or the line is shorted; turn the device off and on";
    case lines::kOneBitLine:
      return "the zero-bit line (Select, status bit 4) is held asserted: the device is busy, "
             "or the line is shorted; turn the device off and on";
    default:
      return "both lines are held asserted: a short, or a cable to something that is not the "
             "device";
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
    std::printf("ORVO_LINK names %s: the senders use it, whatever the port argument says\n",
                settings.namedLink.c_str());

  std::string asked;
  std::string error;
  auto port = openAsTheSendersDo(portText, settings, asked, error);
  if (!port) {
    printFinding("Port " + asked + " cannot be had", error);
    return kUnusable;
  }
  std::printf("Port %s: %s\n", asked.c_str(), port->describe().c_str());
  flushStandardOutput();

  // From here on every way out, a signal included, leaves the lines released.
  Link link(std::move(port), settings.timeouts);
  link.releaseOnSignals();
  releaseLines();
  const char* finding = "Lines at rest";
  try {
    printFinding(finding, restFinding(restingLines(link.port())));
    finding = "Device";
    if (!askDevice) {
      std::printf("%s: not asked (--device sends it a ready check)\n", finding);
      return kUsable;
    }
    flushStandardOutput();
    ReplyConsole console;
    double started = link.clock().now();
    headerOnlyExchange(console, Step::FirstReady, FIRST_READY_ID);
    double answered = link.clock().now() - started;
    // The turn the senders hold before their next packet, so that the device
    // sees its last bit acknowledged here too.
    link.holdTurnIfDue();
    std::printf("%s: answered the ready check in %.2f s (%s)\n", finding, answered,
                console.reply.c_str());
    printPace(link.pace());
    return kUsable;
  } catch (const LinkTimeout& failure) {
    releaseLines();
    printFinding(finding, failure.what());
    return kNoDevice;
  } catch (const PortFailure& failure) {
    // A port that fails a read or a write cannot carry a transfer either.
    releaseLines();
    printFinding(finding, failure.what());
    return kUnusable;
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
        "  PORT      an I/O address in C syntax (0x378), or a device such as\n"
        "            /dev/parport0\n"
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
      return kUnusable;
    } else {
      portText = argv[k];
    }
  }
  if (portText != nullptr && !isPortText(portText)) {
    std::fprintf(stderr,
                 "orvoprobe: \"%s\" is not a port\n"
                 "  -> give an I/O address in C syntax up to 0xffff (0x378, 632, 01170), or a\n"
                 "     device such as /dev/parport0\n",
                 portText);
    usage();
    return kUnusable;
  }
  LinkSettings settings;
  settings.timeouts = {kReadyCheckSeconds, kReadyCheckSeconds};
  if (!readLinkSettings("orvoprobe", settings)) return kUnusable;
  if (portText == nullptr && !askDevice && settings.namedLink.empty()) return listPorts();
  return probePort(portText, askDevice, settings);
}

int main(int argc, char** argv) {
  endInOrderOnTerminate("orvoprobe", 2);
  return withStandardOutputChecked("orvoprobe", run(argc, argv));
}
