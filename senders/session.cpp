#include "senders/session.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/clock.h"
#include "common/help.h"
#include "common/say.h"
#include "common/wrap.h"
#include "protocol/protocol.h"
#include "senders/watch.h"

namespace {

// "PROGRAM: ORVO_LINK: WHAT, not the port 0x378" laid out as sayOnStderr
// lays out a message, but never broken at a space inside the link's name.
void sayNamedLinkInUse(const char* program, const std::string& what, const std::string& name,
                       std::uint16_t base) {
  std::vector<std::string> words = {std::string(program) + ":", "ORVO_LINK:"};
  std::size_t at = what.find(name);
  for (std::string& word : wordsOf(what.substr(0, at))) words.push_back(std::move(word));
  if (at != std::string::npos) words.push_back(what.substr(at));
  words.back() += ",";
  char port[16];
  std::snprintf(port, sizeof port, "0x%x", base);
  for (const char* word : {"not", "the", "port"}) words.emplace_back(word);
  words.emplace_back(port);
  std::fputs(wrapWords(words, "  ", kTerminalColumns, LongWords::BreakAfterSlash).c_str(), stderr);
}

}  // namespace

std::unique_ptr<ByteLink> startLink(const char* program, const char* portText,
                                    const LinkSettings& settings, unsigned pauseMilliseconds) {
  Diagnosis error;
  auto choice = selectPort(portText, settings, error);
  if (!choice) {
    sayOnStderr("%s: %s\n", program, error.line().c_str());
    return nullptr;
  }
  std::printf("Using port : 0x%x\n", choice->base);
  flushStandardOutput();
  auto link = openLink(*choice, settings.timeouts, error);
  if (!link) {
    sayOnStderr("%s: %s\n", program, error.line().c_str());
    return nullptr;
  }
  // The port line keeps the address the command line gives; what is used
  // instead is said where it does not disturb that line.
  if (!settings.namedLink.empty())
    sayNamedLinkInUse(program, link->describe(), settings.namedLink, choice->base);
  link->releaseOnSignals();
  link->release();
  sleepMilliseconds(pauseMilliseconds);
  return link;
}

namespace {

// Every transfer that ends early: the lines released, what was printed
// seen, then why on a line of its own.
int endTransfer(ByteLink& link, int status, const char* program, const std::string& why) {
  link.release();
  flushStandardOutput();
  sayOnStderr("\n%s: %s\n", program, why.c_str());
  return status;
}

}  // namespace

int reportLinkFailure(ByteLink& link, const char* program, const LinkFailure& failure) {
  return endTransfer(link, EXIT_LINK_FAILURE, program, failure.what());
}

int reportReadFailure(ByteLink& link, const char* program, const char* path, int readErrno) {
  return endTransfer(link, EXIT_INPUT_FAILURE, program,
                     std::string("cannot read ") + path + ": " +
                         std::strerror(readErrno != 0 ? readErrno : EIO) +
                         "; the transfer is incomplete, send it again");
}

bool sentAsAnnounced(SentRule rule, std::uint32_t announced, std::uint64_t sent) {
  return rule == SentRule::ExactlyAnnounced ? sent == announced : sent >= announced;
}

namespace {

int reportSizeMismatch(ByteLink& link, const TransferPlan& plan, std::uint64_t sent,
                       const char* more = "") {
  return endTransfer(link, EXIT_INPUT_FAILURE, plan.program,
                     std::string(plan.mismatch) + ": " + std::to_string(plan.announcement.size) +
                         " bytes announced, " + std::to_string(sent) + " sent" + more + "; " +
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
int sendAnnouncedBlocks(ByteLink& link, const TransferPlan& plan, ProgressConsole& console,
                        const std::function<void()>& beforeFailure, std::uint64_t& bytes) {
  try {
    announce(link, console, plan.announcement);
    // An image is never sent past the size the device was told.
    std::uint64_t most =
        plan.sentRule == SentRule::ExactlyAnnounced ? plan.announcement.size : kNoMostBytes;
    BlocksSent sent = sendBlocks(link, console, plan.InFile, plan.Buffer1, plan.Buffer2,
                                 plan.halfSize, plan.transferId, plan.continueId, most);
    bytes = sent.bytes;
    if (sent.readFailed) {
      beforeFailure();
      return reportReadFailure(link, plan.program, plan.path, sent.readErrno);
    }
    if (sent.grewPastMost) {
      beforeFailure();
      return reportSizeMismatch(link, plan, sent.bytes, ", and it now holds more");
    }
    if (!sentAsAnnounced(plan.sentRule, plan.announcement.size, sent.bytes)) {
      beforeFailure();
      return reportSizeMismatch(link, plan, sent.bytes);
    }
  } catch (const LinkFailure& failure) {
    beforeFailure();
    return reportLinkFailure(link, plan.program, failure);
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
  int status = sendAnnouncedBlocks(*link, plan, console, beforeFailure, sent);
  console.watchWith(nullptr);
  if (status != EXIT_DONE) {
    if (watch) watch->stopped();
    return status;
  }
  console.closeRowOnTerminal();
  if (watch) watch->done(sent);
  return EXIT_DONE;
}
