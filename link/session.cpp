#include "link/session.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/clock.h"
#include "common/decimal.h"
#include "common/help.h"
#include "common/wrap.h"
#include "link/backends.h"
#include "link/parports.h"
#include "link/protocol.h"
#include "link/watch.h"

bool readLinkSettings(const char* program, LinkSettings& settings) {
  if (const char* named = std::getenv("ORVO_LINK"); named != nullptr) settings.namedLink = named;
  const char* text = std::getenv("ORVO_TIMEOUT");
  if (text == nullptr || *text == '\0') return true;
  double seconds = 0;
  if (!parseDecimal(text, seconds)) {
    std::fprintf(stderr,
                 "%s: ORVO_TIMEOUT=%s is not a number of seconds: give how long to wait for the "
                 "device in plain decimal (such as 30 or 2.5), or 0 to wait for ever\n",
                 program, text);
    return false;
  }
  settings.timeouts = {seconds, seconds};
  return true;
}

bool selectPort(const char* portText, PortChoice& choice, std::string& error,
                bool numberIfNoDevice) {
  choice = {};
  std::uint16_t base = 0;
  if (isPortPath(portText) && resolvePortDevice(portText, base, error)) {
    choice = {base, portText};
    OUT_PORT = base;
    IN_PORT = static_cast<std::uint16_t>(base + 1);
    return true;
  }
  if (isPortPath(portText) && !numberIfNoDevice) return false;
  setPort(portText);
  choice.base = OUT_PORT;
  return true;
}

std::unique_ptr<PortBackend> openChosenPort(const PortChoice& choice, std::string& error) {
  return choice.node.empty() ? openPortByAddress(choice.base, error)
                             : openPortByNode(choice.node, choice.base, error);
}

namespace {

// "PROGRAM: ORVO_LINK: WHAT, not the port 0x378" on 80 columns, broken
// between words, never inside the link's name.
void sayNamedLinkInUse(const char* program, const std::string& what, const std::string& name) {
  std::vector<std::string> words = {std::string(program) + ":", "ORVO_LINK:"};
  std::size_t at = what.find(name);
  for (std::string& word : wordsOf(what.substr(0, at))) words.push_back(std::move(word));
  if (at != std::string::npos) words.push_back(what.substr(at));
  words.back() += ",";
  char port[16];
  std::snprintf(port, sizeof port, "0x%x", OUT_PORT);
  for (const char* word : {"not", "the", "port"}) words.emplace_back(word);
  words.emplace_back(port);
  std::fputs(wrapWords(words, "  ").c_str(), stderr);
}

}  // namespace

std::unique_ptr<Link> startLink(const char* program, const char* portText,
                                const LinkSettings& settings, unsigned pauseMilliseconds) {
  PortChoice choice;
  if (std::string error; !selectPort(portText, choice, error, !settings.namedLink.empty())) {
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return nullptr;
  }
  std::printf("Using port : 0x%x\n", choice.base);
  flushStandardOutput();
  std::string error;
  auto port = settings.namedLink.empty() ? openChosenPort(choice, error)
                                         : openNamedLink(settings.namedLink, error);
  if (!port) {
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return nullptr;
  }
  // The port line keeps the address the command line gives; what is used
  // instead is said where it does not disturb that line.
  if (!settings.namedLink.empty()) sayNamedLinkInUse(program, port->describe(), settings.namedLink);
  auto link = std::make_unique<Link>(std::move(port), settings.timeouts);
  link->releaseOnSignals();
  releaseLines();
  sleepMilliseconds(pauseMilliseconds);
  return link;
}

namespace {

// Every transfer that ends early: the lines released, what was printed
// seen, then why on a line of its own.
int endTransfer(int status, const char* program, const std::string& why) {
  releaseLines();
  flushStandardOutput();
  std::fprintf(stderr, "\n%s: %s\n", program, why.c_str());
  return status;
}

}  // namespace

int reportLinkFailure(const char* program, const LinkFailure& failure) {
  return endTransfer(EXIT_LINK_FAILURE, program, failure.what());
}

int reportReadFailure(const char* program, const char* path, int readErrno) {
  return endTransfer(EXIT_INPUT_FAILURE, program,
                     std::string("cannot read ") + path + ": " +
                         std::strerror(readErrno != 0 ? readErrno : EIO) +
                         "; the transfer is incomplete, send it again");
}

bool sentAsAnnounced(SentRule rule, std::uint32_t announced, std::uint64_t sent) {
  return rule == SentRule::ExactlyAnnounced ? sent == announced : sent >= announced;
}

namespace {

int reportSizeMismatch(const TransferPlan& plan, std::uint64_t sent) {
  return endTransfer(EXIT_INPUT_FAILURE, plan.program,
                     std::string(plan.mismatch) + ": " + std::to_string(plan.announcement.size) +
                         " bytes announced, " + std::to_string(sent) + " sent; " +
                         plan.mismatchAdvice);
}

}  // namespace

namespace {

// The bytes from the position to the end: what the block loop will send.
std::uint64_t bytesLeftIn(std::FILE* InFile) {
  struct stat info {};
  long at = std::ftell(InFile);
  if (at < 0 || fstat(fileno(InFile), &info) != 0 || info.st_size < at) return 0;
  return static_cast<std::uint64_t>(info.st_size - at);
}

// The announcement and the blocks; the exit status, with the message of a
// transfer that ended early.
int sendAnnouncedBlocks(const TransferPlan& plan, ProgressConsole& console,
                        const std::function<void()>& beforeFailure, std::uint64_t& bytes) {
  try {
    announce(console, plan.announcement);
    BlocksSent sent = sendBlocks(console, plan.InFile, plan.Buffer1, plan.Buffer2, plan.halfSize,
                                 plan.transferId, plan.continueId);
    bytes = sent.bytes;
    if (sent.readFailed) {
      beforeFailure();
      return reportReadFailure(plan.program, plan.path, sent.readErrno);
    }
    if (!sentAsAnnounced(plan.sentRule, plan.announcement.size, sent.bytes)) {
      beforeFailure();
      return reportSizeMismatch(plan, sent.bytes);
    }
  } catch (const LinkFailure& failure) {
    beforeFailure();
    return reportLinkFailure(plan.program, failure);
  }
  return EXIT_DONE;
}

}  // namespace

int sendTransfer(const TransferPlan& plan, ProgressConsole& console) {
  LinkSettings settings;
  if (!readLinkSettings(plan.program, settings)) return EXIT_LINK_FAILURE;
  // Made before the link, so that an ending signal releases the lines
  // before the watch writes its last line: a terminal that holds its output
  // back must not hold the lines asserted.
  auto watch = TransferWatch::forTerminal(plan.program, bytesLeftIn(plan.InFile));
  auto link = startLink(plan.program, plan.portText, settings, plan.pauseMilliseconds);
  if (!link) return EXIT_LINK_FAILURE;
  console.watchWith(watch.get());
  if (watch) watch->begins();
  // The message of a failure starts on a row of its own on stderr: where
  // that is not stdout's terminal, stdout's row is ended there.
  auto beforeFailure = [&] {
    if (watch) watch->leaveRow();
    if (!watch || !watch->besideFigures()) console.closeRowOnTerminal();
  };
  std::uint64_t sent = 0;
  int status = sendAnnouncedBlocks(plan, console, beforeFailure, sent);
  console.watchWith(nullptr);
  if (status != EXIT_DONE) {
    if (watch) watch->stopped();
    return status;
  }
  console.closeRowOnTerminal();
  if (watch) watch->done(sent);
  return EXIT_DONE;
}
