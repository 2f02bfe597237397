// orvosim: the device on a virtual link.  Creates the wire, answers one
// transfer, checks it and keeps what it received; on request it misbehaves
// at a chosen point, the way a real device or cable fails.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/decimal.h"
#include "common/exit_status.h"
#include "common/files.h"
#include "common/fixed_text.h"
#include "common/help.h"
#include "common/output_file.h"
#include "common/say.h"
#include "common/signals.h"
#include "common/wrap.h"
#include "device/emulator.h"
#include "device/fault_syntax.h"
#include "device/paced_lines.h"
#include "wire/wire.h"

namespace {

// Microseconds: the senders hold the turn from a reply to a packet for at
// most 100 ms, and it must span two looks.
constexpr double kSlowestPace = 50000;

// The usage's rows, the faults' from their table, each broken between its
// options where it is wider than 80 columns.
void usage() {
  const std::string indent(16, ' ');  // under the first option
  std::vector<std::vector<std::string>> rows = {
      {"Usage : orvosim", "[--save FILE [--keep-invalid]]", "[--reply4 HEX]", "[--reply8 HEX]"},
      {"[--first-wait SECONDS]", "[--timeout SECONDS]", "[--grace MILLISECONDS]"},
      {"[--pace MICROSECONDS]"}};
  for (const FaultSyntax& fault : faultSyntaxes()) {
    if (fault.usageRowBefore) rows.emplace_back();
    rows.back().push_back(std::string("[--") + fault.name + " " + fault.takes + "]");
  }
  rows.back().emplace_back("WIRE");
  std::string text;
  for (std::vector<std::string>& row : rows) {
    if (!text.empty()) row.front().insert(0, indent);
    text += wrapWords(row, indent);
  }
  text +=
      "        AT is byte:N (once N bytes have come from the sender) or packet:N (once packet N "
      "has come, before its reply)\n";
  sayOnStderr("%s", text.c_str());
}

template <std::size_t N>
bool parseHex(const char* text, std::array<std::uint8_t, N>& bytes) {
  std::string digits;
  for (const char* c = text; *c; ++c) {
    if (*c == ' ' || *c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(*c))) return false;
    digits.push_back(*c);
  }
  if (digits.size() != 2 * N) return false;
  for (std::size_t k = 0; k < N; ++k)
    bytes[k] = static_cast<std::uint8_t>(std::stoul(digits.substr(2 * k, 2), nullptr, 16));
  return true;
}

// What to do about a save that could not be written.
const char* remedyFor(int failure) {
  switch (failure) {
    case ENOSPC:
    case EDQUOT: return "free some space or choose another --save path";
    case EFBIG: return "raise the file-size limit (ulimit -f) or choose another --save path";
    case ENXIO: return "start the FIFO's reader first, or choose another --save path";
    default: return "choose another --save path";
  }
}

// Where every line of the report goes: standard output, unless the save is
// written there, where the report would mix with the object's bytes.
std::FILE* reportStream = stdout;

// Whether path is the file standard output is on: /dev/stdout, its pipe, or
// the file the shell redirected it to, by any name.  A device such as
// /dev/null or a terminal keeps no bytes for the report to overwrite.
bool isStandardOutput(const std::string& path) {
  struct stat target {};
  struct stat output {};
  return stat(path.c_str(), &target) == 0 && fstat(STDOUT_FILENO, &output) == 0 &&
         target.st_dev == output.st_dev && target.st_ino == output.st_ino &&
         !S_ISCHR(target.st_mode);
}

void printFault(const std::string& what) {
  std::fprintf(reportStream, "orvosim: fault: %s\n", what.c_str());
  flushStandardOutput();
}

// What an ending signal must undo once the wire is in place: the device's
// lines released, the wire removed.  Armed with itself as the context.
struct WireCleanUp {
  wire::Wire::Publisher publisher{};
  std::string path;
  wire::FileId id{};
  int slot = -1;

  static void fromHandler(std::intptr_t self) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* cleanUp = reinterpret_cast<const WireCleanUp*>(self);
    wire::Wire::publish(cleanUp->publisher, lines::kReleased);
    wire::removeIfSame(cleanUp->path.c_str(), cleanUp->id);
  }
};

// What an ending signal says once a sender has come: what had arrived of
// which object, and that none of it was saved.  Armed with itself as the
// context.
struct ArrivalNotice {
  ArrivalTally tally;
  const char* savePath = nullptr;  // null without --save
  bool saveExisted = false;        // a regular file was there, and stays as it was
  std::atomic<bool> over{false};   // the device is done: the report says the rest
  int slot = -1;

  static void fromHandler(std::intptr_t self) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* notice = reinterpret_cast<const ArrivalNotice*>(self);
    const ArrivalTally& tally = notice->tally;
    if (notice->over.load() || !tally.senderCame.load()) return;
    char line[512];
    FixedText text{line, sizeof line};
    text.add("orvosim: stopped");
    // None when the wire was cut short: its own message has said why.
    int signal = signalBeingHandled();
    if (const char* name = signal > 0 ? sigabbrev_np(signal) : nullptr; name != nullptr) {
      text.add(" by SIG");
      text.add(name);
    } else if (signal > 0) {
      text.add(" by signal ");
      text.add(static_cast<std::uint64_t>(signal));
    }
    bool requested = tally.requested.load(std::memory_order_acquire);
    if (requested) {
      text.add(" with ");
      text.add(tally.bytes.load());
      text.add(" of ");
      text.add(static_cast<std::uint64_t>(tally.announcedSize));
      text.add(" bytes of ");
      const char* what = objectNamed(tally.type);
      text.add(what != nullptr ? "the " : "an object of unknown type");
      if (what != nullptr) text.add(what);
      if (tally.name[0] != '\0') {
        // The name is the sender's bytes: what a terminal would take as a
        // control is shown as '?'.
        char name[sizeof tally.name];
        std::size_t length = 0;
        for (; tally.name[length] != '\0'; ++length) {
          auto c = static_cast<unsigned char>(tally.name[length]);
          name[length] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
        }
        text.add(" \"");
        text.add(name, length);
        text.add("\"");
      }
      text.add(" received");
    } else {
      text.add(" before the sender announced its object");
    }
    if (notice->savePath != nullptr) {
      text.add("; nothing was saved to ");
      text.add(notice->savePath);
      if (notice->saveExisted) text.add(", which is as it was");
    } else if (requested) {
      text.add("; nothing was saved (no --save)");
    }
    text.add("\n");
    sayFromHandler(line);
  }
};

// What the command line asks for.
struct Arguments {
  DeviceOptions options;
  std::string savePath;
  bool keepInvalid = false;
  std::string wirePath;
  double paceSeconds = 0;
};

// How an option of the device's behaviour was read with its value.
enum class OptionRead { Unknown, Taken, Refused };

OptionRead refuseNumber(const char* option, const char* value, const char* unit) {
  double number = 0;
  if (parseDecimal(value, number) && number >= 1e9)
    sayOnStderr("orvosim: %s %s: give a number of %s below 1000000000\n", option, value, unit);
  else
    sayOnStderr("orvosim: %s %s: give a number of %s in plain decimal, such as 30 or 2.5\n", option,
                value, unit);
  return OptionRead::Refused;
}

// Reads an option of how the device behaves (its replies, its waits, its
// pace, its faults) with its value; Unknown when option is none of them,
// Refused, with the reason on stderr, when the value is wrong.
OptionRead readDeviceOption(const std::string& option, const char* value, Arguments& args) {
  DeviceOptions& options = args.options;
  double number = 0;
  if (option == "--reply4") {
    if (parseHex(value, options.reply4)) return OptionRead::Taken;
    sayOnStderr("orvosim: --reply4 takes 4 bytes in hexadecimal, such as 00560000\n");
    return OptionRead::Refused;
  }
  if (option == "--reply8") {
    if (parseHex(value, options.reply8)) return OptionRead::Taken;
    sayOnStderr("orvosim: --reply8 takes 8 bytes in hexadecimal, such as 0056000000560000\n");
    return OptionRead::Refused;
  }
  if (option == "--timeout") {
    if (!parseSeconds(value, number)) return refuseNumber("--timeout", value, "SECONDS");
    options.timeoutSeconds = number;
  } else if (option == "--first-wait") {
    if (!parseSeconds(value, number)) return refuseNumber("--first-wait", value, "SECONDS");
    options.firstWaitSeconds = number;
  } else if (option == "--grace") {
    if (!parseSeconds(value, number)) return refuseNumber("--grace", value, "MILLISECONDS");
    options.graceSeconds = number / 1000;
  } else if (option == "--pace") {
    if (!parseSeconds(value, number) || number > kSlowestPace)
      return refuseNumber("--pace", value, "MICROSECONDS from 0 to 50000");
    args.paceSeconds = number / 1e6;
  } else if (const FaultSyntax* fault =
                 option.rfind("--", 0) == 0 ? faultNamed(option.substr(2)) : nullptr;
             fault != nullptr) {
    Fault parsed;
    if (!parseFault(*fault, value, parsed)) {
      std::string takes = fault->takes;
      if (fault->bounds != nullptr) takes += std::string(" (") + fault->bounds + ")";
      sayOnStderr(
          "orvosim: %s %s: %s takes %s, where AT is byte:N or packet:N and every "
          "number is plain decimal, such as %s packet:5\n",
          option.c_str(), value, option.c_str(), takes.c_str(), option.c_str());
      return OptionRead::Refused;
    }
    options.faults.push_back(parsed);
  } else {
    return OptionRead::Unknown;
  }
  return OptionRead::Taken;
}

// Reads the command line; false, with the reason on stderr, when it is wrong.
bool readArguments(int argc, char** argv, Arguments& args) {
  // A person starts the sender by hand, maybe in another terminal.
  args.options.firstWaitSeconds = 0;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    bool hasValue = k + 1 < argc;
    OptionRead read = hasValue ? readDeviceOption(arg, argv[k + 1], args) : OptionRead::Unknown;
    if (read == OptionRead::Refused) return false;
    if (read == OptionRead::Taken) {
      ++k;
    } else if (arg == "--save" && hasValue) {
      args.savePath = argv[++k];
    } else if (arg == "--keep-invalid") {
      args.keepInvalid = true;
    } else if (!arg.empty() && arg[0] != '-' && args.wirePath.empty()) {
      // A path that starts with '-' is reached as ./-name: a mistyped
      // option never becomes a wire file.
      args.wirePath = arg;
    } else {
      usage();
      return false;
    }
  }
  if (args.wirePath.empty()) {
    usage();
    return false;
  }
  if (args.keepInvalid && args.savePath.empty()) {
    sayOnStderr(
        "orvosim: --keep-invalid keeps what arrived in the --save file: give --save FILE "
        "too, or leave --keep-invalid out\n");
    return false;
  }
  return true;
}

// Where the object received goes.  The save path gets a complete, valid
// transfer or nothing: the object is kept where no name shows it until then.
struct Save {
  OutputFile file;
  std::FILE* stream = nullptr;  // what the device writes to; null without --save
};

// Opens the save at savePath; false, with the reason on stderr, when it
// cannot be had.
bool openSave(const std::string& savePath, Save& save) {
  // A directory is refused now rather than after a whole transfer.
  if (struct stat info{}; stat(savePath.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    sayOnStderr("orvosim: --save %s names a directory: give the name of a file\n",
                savePath.c_str());
    return false;
  }
  if (save.file.open(savePath.c_str(), "orvosim", "save", true)) save.stream = save.file.stream();
  if (save.stream == nullptr) {
    sayOnStderr("orvosim: cannot save to %s: %s; give a --save path that can be written\n",
                savePath.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Creates the wire with the clean-up that an ending signal runs, armed in
// cleanUp; null, with the reason on stderr, when it cannot be had.
std::unique_ptr<wire::Wire> createWire(const std::string& wirePath, WireCleanUp& cleanUp) {
  std::string error;
  std::unique_ptr<wire::Wire> deviceEnd;
  {
    // No ending signal may come between the wire's making and the clean-up
    // that removes it.
    EndingSignalsHeld held;
    deviceEnd = wire::Wire::create(wirePath, error);
    if (deviceEnd) {
      cleanUp.publisher = deviceEnd->publisher();
      cleanUp.path = wirePath;
      cleanUp.id = deviceEnd->id();
      cleanUp.slot =
          armOnSignals(WireCleanUp::fromHandler, reinterpret_cast<std::intptr_t>(&cleanUp));
    }
  }
  if (!deviceEnd) sayOnStderr("orvosim: %s\n", error.c_str());
  return deviceEnd;
}

// Says how the transfer went, and puts what it received in place when it is
// wanted; the exit status.
int reportAndSave(TransferReport& report, const Arguments& args, Save& save) {
  if (report.linesGone) {
    printReport(report, "", reportStream);
    sayOnStderr(
        "orvosim: the wire %s was removed while in use: no sender can reach this "
        "device; start orvosim again%s\n",
        args.wirePath.c_str(), save.stream != nullptr ? " (nothing was saved)" : "");
    return EXIT_CANNOT_RUN;
  }
  bool wanted = save.stream != nullptr && (report.valid() || args.keepInvalid);
  bool scratchFailed = report.saveFailed;
  if (wanted && !report.saveFailed && !save.file.commit()) {
    report.saveFailed = true;
    report.saveErrno = errno;
  }
  if (wanted && report.saveFailed) {
    // A write during the transfer went to the scratch file, if there is one.
    std::string where = scratchFailed && !save.file.scratchDirectory().empty()
                            ? " (its copy in " + save.file.scratchDirectory() + ")"
                            : "";
    std::string left = save.file.discard();
    printReport(report, "", reportStream);
    std::fprintf(reportStream, "orvosim: cannot save to %s%s: %s; %s; %s\n", args.savePath.c_str(),
                 where.c_str(), std::strerror(report.saveErrno), left.c_str(),
                 remedyFor(report.saveErrno));
    return EXIT_CANNOT_RUN;
  }
  printReport(report, wanted ? args.savePath : "", reportStream);
  if (save.stream != nullptr && !wanted)
    std::fprintf(reportStream,
                 "orvosim: the %llu bytes received were not saved to %s: the transfer is %s "
                 "(--keep-invalid keeps such a transfer)\n",
                 static_cast<unsigned long long>(report.bytes), args.savePath.c_str(),
                 report.ended ? "invalid" : "incomplete");
  return report.valid() ? EXIT_VALID : EXIT_INVALID;
}

// A row per fault, from their table: the option and what it takes, what
// it does from the 27th column on.
std::string faultsHelp() {
  constexpr std::size_t kColumn = 26;
  std::string rows;
  for (const FaultSyntax& fault : faultSyntaxes()) {
    std::string option = std::string("  --") + fault.name + " " + fault.takes;
    option += option.size() < kColumn ? std::string(kColumn - option.size(), ' ') : "  ";
    rows += option + fault.does + "\n";
  }
  return rows;
}

}  // namespace

// One line per option.
const std::string kHelp =
    std::string(
        "Usage: orvosim [OPTION]... WIRE\n"
        "Creates the wire file WIRE, plays the device on it for one transfer, checks what\n"
        "it receives and prints a report.  Senders reach it with ORVO_LINK=WIRE.\n"
        "Options:\n"
        "  --save FILE             write the object received to FILE once the transfer\n"
        "                          has ended complete and valid\n"
        "  --keep-invalid          with --save, write it there even when it is not\n"
        "  --reply4 HEX            the 4-byte reply (default 00560000)\n"
        "  --reply8 HEX            the 8-byte reply (default 0056000000560000)\n"
        "  --first-wait SECONDS    how long to wait for the sender's first bit (default\n"
        "                          0: until interrupted)\n"
        "  --timeout SECONDS       how long any later wait on the sender may last\n"
        "                          (default 60; 0 waits for ever)\n"
        "  --grace MILLISECONDS    wait this long before an all-zero block is empty\n"
        "                          (default 200; 0: at once)\n"
        "  --pace MICROSECONDS     look at the lines only once per period, and see only\n"
        "                          their level then, as a device on a real cable does\n"
        "                          (0 to 50000; default 0: every change, however short)\n"
        "Faults, each once at AT: byte:N (once N bytes have come from the sender) or\n"
        "packet:N (once packet N, from 1, has come, before its reply):\n") +
    faultsHelp() + kHelpAndVersionHelp +
    "Environment: none.\n"
    "Exit status: 0 a complete, valid transfer; 1 the transfer broke the protocol or\n"
    "  did not end (nothing is saved); 2 bad arguments, another orvosim holds the\n"
    "  wire, the wire was cut short or removed, or it or the save file cannot be\n"
    "  created or written; 128+N ended by signal N (any but SIGKILL and SIGSTOP),\n"
    "  the wire removed, saying on stderr what had arrived.\n"
    "See orvosim(1) and orvolink(7).\n";

static int run(int argc, char** argv) {
  openMissingStandardStreams();
  if (auto status = answerHelpOrVersion(argc, argv, "orvosim", kHelp.c_str())) return *status;
  Arguments args;
  if (!readArguments(argc, argv, args)) return EXIT_CANNOT_RUN;
  // An exceeded file-size limit is a write that failed, reported as such.
  std::signal(SIGXFSZ, SIG_IGN);
  ArrivalNotice notice;
  // Looked at before the save is opened, which may make a file there.
  if (!args.savePath.empty()) {
    notice.savePath = args.savePath.c_str();
    struct stat info {};
    notice.saveExisted = stat(notice.savePath, &info) == 0 && S_ISREG(info.st_mode);
  }
  if (!args.savePath.empty() && isStandardOutput(args.savePath)) reportStream = stderr;
  Save save;
  if (!args.savePath.empty() && !openSave(args.savePath, save)) return EXIT_CANNOT_RUN;
  WireCleanUp cleanUp;
  auto deviceEnd = createWire(args.wirePath, cleanUp);
  if (!deviceEnd) return EXIT_CANNOT_RUN;
  notice.slot = armOnSignals(ArrivalNotice::fromHandler, reinterpret_cast<std::intptr_t>(&notice));
  std::fprintf(reportStream, "orvosim: waiting for a sender on %s; Ctrl-C to stop\n",
               args.wirePath.c_str());
  flushStandardOutput();

  WireLines wireLines(*deviceEnd);
  PacedLines pacedLines(wireLines, args.paceSeconds, realClock());
  DeviceLines& lines = args.paceSeconds > 0 ? static_cast<DeviceLines&>(pacedLines) : wireLines;
  // A paced device sleeps to its looks: each sleep must end on time.
  if (args.paceSeconds > 0) cutTimerSlack();
  TransferReport report =
      runDevice(lines, args.options, save.stream, realClock(), printFault, &notice.tally);
  notice.over = true;
  disarmOnSignals(notice.slot);
  wire::removeIfSame(args.wirePath.c_str(), cleanUp.id);
  disarmOnSignals(cleanUp.slot);
  return reportAndSave(report, args, save);
}

int main(int argc, char** argv) {
  endInOrderOnTerminate("orvosim", EXIT_OUT_OF_MEMORY);
  return withStandardOutputChecked("orvosim", run(argc, argv));
}
