// orvosim: the device on a virtual link.  Creates the wire, answers one
// transfer, checks it and keeps what it received.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "common/help.h"
#include "common/temp_file.h"
#include "device/emulator.h"
#include "wire/wire.h"

namespace {

constexpr int kValid = 0;
constexpr int kInvalid = 1;
constexpr int kCannotRun = 2;

void usage() {
  std::fprintf(stderr,
               "Usage : orvosim [--save FILE] [--reply4 HEX] [--reply8 HEX] [--timeout SECONDS] "
               "[--grace MILLISECONDS] WIRE\n");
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

bool parseSeconds(const char* text, double& seconds) {
  char* end = nullptr;
  seconds = std::strtod(text, &end);
  return end != text && *end == '\0' && seconds >= 0;
}

}  // namespace

// One line per option.
constexpr const char* kHelp =
    "Usage: orvosim [OPTION]... WIRE\n"
    "Creates the wire file WIRE, plays the device on it for one transfer, checks what\n"
    "it receives and prints a report.  Senders reach it with ORVO_LINK=WIRE.\n"
    "Options:\n"
    "  --save FILE             write the object received to FILE when the transfer ends\n"
    "  --reply4 HEX            the 4-byte reply (default 00560000)\n"
    "  --reply8 HEX            the 8-byte reply (default 0056000000560000)\n"
    "  --timeout SECONDS       how long any wait on the sender may last (default 60;\n"
    "                          0 waits for ever)\n"
    "  --grace MILLISECONDS    wait this long before an all-zero block counts as empty\n"
    "                          (default 200)\n"
    "Environment: none.\n"
    "Exit status: 0 a complete, valid transfer; 1 the transfer broke the protocol or did\n"
    "  not end; 2 bad arguments, or the wire or the save file cannot be created.\n"
    "See orvosim(1) and orvolink(7).\n";

int main(int argc, char** argv) {
  if (auto status = answerHelpOrVersion(argc, argv, "orvosim", kHelp)) return *status;
  DeviceOptions options;
  std::string savePath;
  std::string wirePath;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    bool hasValue = k + 1 < argc;
    double value = 0;
    if (arg == "--save" && hasValue) {
      savePath = argv[++k];
    } else if (arg == "--reply4" && hasValue) {
      if (!parseHex(argv[++k], options.reply4)) {
        std::fprintf(stderr, "orvosim: --reply4 takes 4 bytes in hexadecimal, such as 00560000\n");
        return kCannotRun;
      }
    } else if (arg == "--reply8" && hasValue) {
      if (!parseHex(argv[++k], options.reply8)) {
        std::fprintf(stderr,
                     "orvosim: --reply8 takes 8 bytes in hexadecimal, such as 0056000000560000\n");
        return kCannotRun;
      }
    } else if (arg == "--timeout" && hasValue && parseSeconds(argv[k + 1], value)) {
      options.timeoutSeconds = value;
      ++k;
    } else if (arg == "--grace" && hasValue && parseSeconds(argv[k + 1], value)) {
      options.graceSeconds = value / 1000;
      ++k;
    } else if (arg.rfind("--", 0) != 0 && wirePath.empty()) {
      wirePath = arg;
    } else {
      usage();
      return kCannotRun;
    }
  }
  if (wirePath.empty()) {
    usage();
    return kCannotRun;
  }

  // The object is kept under a temporary name until the transfer has ended,
  // so that a file at the --save path is always a whole transfer.
  TempFile saveFile;
  std::FILE* save = nullptr;
  if (!savePath.empty()) {
    save = saveFile.create(savePath, "orvosim-save") ? saveFile.stream() : nullptr;
    if (save == nullptr) {
      std::fprintf(stderr, "orvosim: cannot create a file beside %s: %s\n", savePath.c_str(),
                   std::strerror(errno));
      return kCannotRun;
    }
  }

  std::string error;
  auto link = wire::Wire::create(wirePath, error);
  if (!link) {
    std::fprintf(stderr, "orvosim: %s\n", error.c_str());
    return kCannotRun;
  }
  std::printf("orvosim: waiting on %s\n", wirePath.c_str());
  std::fflush(stdout);

  WireLines lines(*link);
  TransferReport report = runDevice(lines, options, save);
  unlink(wirePath.c_str());

  bool saved = false;
  if (save != nullptr) {
    if (!report.ended) {
      // An incomplete transfer is not kept: the temporary file goes.
    } else if (!saveFile.close()) {
      report.violations.push_back("the received bytes could not all be saved");
    } else if (!saveFile.commit()) {
      report.violations.push_back("cannot save to " + savePath + ": " + std::strerror(errno));
    } else {
      saved = true;
    }
  }
  printReport(report, saved ? savePath : "", stdout);
  return report.valid() ? kValid : kInvalid;
}
