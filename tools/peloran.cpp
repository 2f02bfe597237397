// peloran: sends an application container to the device over the link
// cable, printing a trace of the protocol.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/files.h"
#include "common/help.h"
#include "common/say.h"
#include "common/signals.h"
#include "container/payload.h"
#include "senders/sender_cli.h"
#include "senders/session.h"

namespace {

// Checks an application container and passes it to the shared sender code as one filled-in
// request. Control runs straight through run(): it answers or opens what the command line names,
// locates the payload, refuses a damaged header, and only then calls sendTransfer, whose result
// becomes the exit status. The header's name and size, read in one step, serve first the checks
// and then the announcement to the device.
constexpr std::int32_t kHalfSize = APPLICATION_FULL_BLOCK / 2;
constexpr int kLongestName = 15;
constexpr std::uint8_t kRequestId = REQUEST_ID_FIRST_FAMILY;
// The request id with one more bit set; the bare request id also serves as ackId and continueId.
constexpr std::uint8_t kTransferId = kRequestId | TRANSFER_ID_BIT;
constexpr unsigned kStartPauseMilliseconds = 200;

using OpenFile = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// Says why the container cannot be sent; false when it can.
bool refuseContainer(const char* path, PayloadHeader header, const std::uint8_t AppName[16],
                     std::int32_t AppSize) {
  switch (header) {
    case PayloadHeader::Incomplete:
      sayOnStderr(
          "peloran: %s holds no complete application header: it is shorter than 78 "
          "bytes, or ends inside its \"License\" section or the header after it\n",
          path);
      return true;
    // Here AppSize is the length that the "License" section announces, not the application's size.
    // The cast prints a negative value as unsigned: -1 shows as 4294967295.
    case PayloadHeader::Unsteppable:
      sayOnStderr(
          "peloran: the \"License\" section of %s announces a payload of %u bytes, "
          "which cannot be stepped over: the container is damaged\n",
          path, static_cast<std::uint32_t>(AppSize));
      return true;
    case PayloadHeader::Complete: break;
  }
  // The first byte is the name's length and the other 15 of the 16 hold its characters, so 15
  // passes and 16 is refused. Only a Complete header gets this far.
  if (AppName[0] > kLongestName) {
    sayOnStderr(
        "peloran: the application header of %s gives a name of %d characters, more "
        "than the %d a header holds: the container is damaged\n",
        path, AppName[0], kLongestName);
    return true;
  }
  return false;
}

}  // namespace

// The leading std::string makes each + join text; two plain literals or pointers cannot be added.
const std::string kHelp =
    std::string(
        "Usage: peloran APP [PORT]\n"
        "Sends the application container APP to the device over the link cable, with a\n"
        "trace of the protocol.\n"
        "  APP   the application container (a leading \"License\" section is stepped over)\n"
        "  PORT  the parallel port's I/O address in C syntax (0x278, 632, 01170), its\n"
        "        device, such as /dev/parport0 (a text with a /), or the bridge's\n"
        "        serial port, such as /dev/ttyUSB0; it counts only as the second of\n"
        "        exactly two arguments (default 0x378)\n") +
    kHelpAndVersionHelp + kLinkSettingsHelp +
    "Exit status: 0 sent; 1 the container cannot be read or is refused, or it held\n"
    "  less than its header announces; 2 the link failed; 128+N ended by signal N.\n"
    "orvoprobe checks a port before a transfer.  See peloran(1) and orvolink(7).\n";

static int run(int argc, char** argv) {
  // Comes before the input is opened, since a new file takes the lowest free descriptor and could
  // land on a standard stream's number.
  openMissingStandardStreams();
  if (auto status = answerHelpOrVersion(argc, argv, "peloran", kHelp.c_str())) return *status;
  // Closes the file on every return below; a null pointer is never passed to fclose.
  OpenFile heldFile(openSenderInput(argc, argv, "peloran", "Error", "PELORAN"), &std::fclose);
  if (!heldFile) return EXIT_INPUT_FAILURE;
  std::FILE* InFile = heldFile.get();
  // Read only after the null check: an opened file means that argv[1] was given.
  const char* path = argv[1];
  if (refuseUnsizedInput("peloran", path, InFile)) return EXIT_INPUT_FAILURE;

  // Left uninitialised: refuseContainer reads it only when locatePayload reports Complete.
  std::uint8_t AppName[16];
  std::int32_t AppSize = 0;
  PayloadHeader header = locatePayload(InFile, AppName, AppSize);
  if (refuseContainer(path, header, AppName, AppSize)) return EXIT_INPUT_FAILURE;
  // Only a warning, and the transfer goes on: 16777215 is the largest size that fits 24 bits.
  warnIfTooLargeToAnnounce("peloran", (std::string("the application in ") + path).c_str(),
                           static_cast<std::uint32_t>(AppSize));

  TraceConsole console;
  // The two halves of a block, for the whole transfer.
  std::vector<std::uint8_t> Buffer1(kHalfSize);
  std::vector<std::uint8_t> Buffer2(kHalfSize);
  // The request holds bare pointers into AppName, both buffers and the file, so these locals must
  // outlive the call. halfSize must match the length of both vectors.
  return sendTransfer({.program = "peloran",
                       .path = path,
                       .portText = portArgument(argc, argv),
                       .pauseMilliseconds = kStartPauseMilliseconds,
                       .announcement = {.readyChecks = APPLICATION_READY_CHECKS,
                                        .requestId = kRequestId,
                                        .ackId = kRequestId,
                                        .size = static_cast<std::uint32_t>(AppSize),
                                        .type = TYPE_APPLICATION,
                                        .name = AppName},
                       .InFile = InFile,
                       .Buffer1 = Buffer1.data(),
                       .Buffer2 = Buffer2.data(),
                       .halfSize = kHalfSize,
                       .transferId = kTransferId,
                       .continueId = kRequestId,
                       .sentRule = SentRule::AtLeastAnnounced,
                       .mismatch = "the application is shorter than its header announces",
                       .mismatchAdvice = "the container is cut short, or changed while it was "
                                         "sent: mend it and send it again"},
                      console);
}

int main(int argc, char** argv) {
  // Set before run(), where an allocation can throw and nothing catches it.
  endInOrderOnTerminate("peloran", EXIT_OUT_OF_MEMORY);
  // run() finishes before the check starts, so its output is already written by then.
  return withStandardOutputChecked("peloran", run(argc, argv));
}
