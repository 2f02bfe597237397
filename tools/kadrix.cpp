// kadrix: sends a raw system image to the device over the link cable.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/exit_status.h"
#include "common/files.h"
#include "common/help.h"
#include "common/say.h"
#include "common/signals.h"
#include "senders/sender_cli.h"
#include "senders/session.h"

namespace {

// Size of each of the two buffers: half of a full block by integer division, so both together hold
// one block only while SYSTEM_IMAGE_FULL_BLOCK is even.
constexpr std::int32_t kHalfSize = SYSTEM_IMAGE_FULL_BLOCK / 2;
// Must stay above kFamilyOffset, or the byte at 136 is never read and each image counts as the
// first family.
constexpr std::size_t kProbeSize = 144;
constexpr std::size_t kFamilyOffset = 136;
constexpr std::uint8_t kFamilyBit = 0x20;
constexpr unsigned kStartPauseMilliseconds = 500;

using HeapBuffer = std::unique_ptr<std::uint8_t, decltype(&std::free)>;
using OpenFile = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

}  // namespace

// The leading std::string makes each + a string concatenation, since two plain literals cannot be
// added. The exit statuses promised here have to change together with the returns in run.
const std::string kHelp =
    std::string(
        "Usage: kadrix IMAGE [PORT]\n"
        "Sends the raw system image IMAGE to the device over the link cable.\n"
        "  IMAGE  the system image, such as one that movret made\n"
        "  PORT   the parallel port's I/O address in C syntax (0x278, 632, 01170), its\n"
        "         device, such as /dev/parport0 (a text with a /), or the bridge's\n"
        "         serial port, such as /dev/ttyUSB0; it counts only as the second of\n"
        "         exactly two arguments (default 0x378)\n") +
    kHelpAndVersionHelp + kLinkSettingsHelp +
    "Exit status: 0 sent; 1 the image cannot be opened or read, its size cannot be\n"
    "  known before it is read, or it changed while it was sent; 2 the link failed,\n"
    "  or memory ran out; 128+N ended by signal N.\n"
    "orvoprobe checks a port before a transfer.  See kadrix(1) and orvolink(7).\n";

// Everything that can fail locally is settled before sendTransfer: memory first, then the input,
// its size and its family.
static int run(int argc, char** argv) {
  // Comes before any open: a new file takes the lowest free descriptor, so with stderr closed the
  // image could land on 2, where the messages go.
  openMissingStandardStreams();
  // The test is whether there is a status, not its value, so an answered request with status 0
  // ends here too.
  if (auto status = answerHelpOrVersion(argc, argv, "kadrix", kHelp.c_str())) return *status;
  // Taken once and released on every way out.
  HeapBuffer heldBuffer1(static_cast<std::uint8_t*>(std::malloc(kHalfSize)), &std::free);
  HeapBuffer heldBuffer2(static_cast<std::uint8_t*>(std::malloc(kHalfSize)), &std::free);
  if (!heldBuffer1 || !heldBuffer2) {
    // Nothing on stdout, as ever; stderr says why.
    sayOnStderr(
        "kadrix: out of memory for its buffers: raise the limit (ulimit -v) or free "
        "some memory\n");
    return EXIT_OUT_OF_MEMORY;
  }
  // Borrowed pointers: the holders above still free the memory, so nothing that receives these may
  // free it.
  std::uint8_t* Buffer1 = heldBuffer1.get();
  std::uint8_t* Buffer2 = heldBuffer2.get();

  OpenFile heldFile(openSenderInput(argc, argv, "kadrix", "Erreur", "KADRIX"), &std::fclose);
  if (!heldFile) return EXIT_INPUT_FAILURE;
  std::FILE* InFile = heldFile.get();
  const char* path = argv[1];
  if (refuseUnsizedInput("kadrix", path, InFile)) return EXIT_INPUT_FAILURE;

  std::int32_t FileSize = fsize(InFile);
  // Past this check the size is not negative, so the casts to uint32_t below keep its value.
  if (FileSize < 0) {
    sayOnStderr(
        "kadrix: cannot take the size of %s: it must be a regular file smaller than "
        "2 GiB\n",
        path);
    return EXIT_INPUT_FAILURE;
  }
  // Buffer1 serves as scratch space here, ahead of the transfer. The byte at 136 needs at least
  // 137 bytes read: a file of 136 bytes gives probed == 136, fails the comparison and leaves the
  // stale byte unread.
  std::size_t probed = std::fread(Buffer1, 1, kProbeSize, InFile);
  // A file too short to hold the family byte is taken as the first family.
  std::uint8_t requestId = probed > kFamilyOffset && (Buffer1[kFamilyOffset] & kFamilyBit) != 0
                               ? REQUEST_ID_SECOND_FAMILY
                               : REQUEST_ID_FIRST_FAMILY;
  // The probe moved the position up to 144 bytes on, and a shorter file has also set the
  // end-of-file mark; the seek undoes both.
  if (std::fseek(InFile, 0, SEEK_SET) != 0) {
    sayOnStderr("kadrix: cannot rewind %s: %s\n", path, std::strerror(errno));
    return EXIT_INPUT_FAILURE;
  }
  // Sent as any other image, but a device told 0 bytes is seldom what was meant.
  if (FileSize == 0)
    sayOnStderr("kadrix: warning: the image %s is empty: the device is told 0 bytes\n", path);
  warnIfTooLargeToAnnounce("kadrix", (std::string("the image ") + path).c_str(),
                           static_cast<std::uint32_t>(FileSize));

  // One id, the request id with TRANSFER_ID_BIT set, serves as ackId, transferId and continueId
  // below.
  std::uint8_t transferId = requestId | TRANSFER_ID_BIT;
  const std::uint8_t noName[1] = {0};
  ProgressConsole console;
  return sendTransfer({.program = "kadrix",
                       .path = path,
                       .portText = portArgument(argc, argv),
                       .pauseMilliseconds = kStartPauseMilliseconds,
                       .announcement = {.readyChecks = SYSTEM_IMAGE_READY_CHECKS,
                                        .requestId = requestId,
                                        .ackId = transferId,
                                        .size = static_cast<std::uint32_t>(FileSize),
                                        .type = TYPE_SYSTEM_IMAGE,
                                        .name = noName},
                       .InFile = InFile,
                       .Buffer1 = Buffer1,
                       .Buffer2 = Buffer2,
                       .halfSize = kHalfSize,
                       .transferId = transferId,
                       .continueId = transferId,
                       .sentRule = SentRule::ExactlyAnnounced,
                       .mismatch = "the image changed while it was sent",
                       .mismatchAdvice = "send it again"},
                      console);
}

int main(int argc, char** argv) {
  endInOrderOnTerminate("kadrix", EXIT_OUT_OF_MEMORY);
  // run returns before the check is called, so its file is closed and its buffers are freed by
  // then.
  return withStandardOutputChecked("kadrix", run(argc, argv));
}
