/*
 * Handles the senders' command line: picks out the optional port text, opens the input file or
 * prints the usage, and warns about sizes beyond 24 bits.
 */
#include "senders/sender_cli.h"

#include <cerrno>

#include "common/files.h"
#include "common/say.h"
#include "link/driver.h"
#include "protocol/protocol.h"

const char* portArgument(int argc, char** argv) { return argc == 3 ? argv[2] : nullptr; }

std::FILE* openSenderInput(int argc, char** argv, const char* program, const char* errorWord,
                           const char* usageName) {
  if (std::FILE* InFile = argc >= 2 ? openInputFile(argv[1]) : nullptr) return InFile;
  // Without a file argument no open was tried, so errno explains nothing and only the usage
  // follows.
  if (argc >= 2) sayWhyNotOpened(program, argv[1], errno);
  std::printf("%s : file not found !\n", errorWord);
  std::printf("Usage : %s <filename> [<port>]\n", usageName);
  std::printf("        Default port is 0x%x\n", DEFAULT_PORT);
  return nullptr;
}

void warnIfTooLargeToAnnounce(const char* program, const char* what, std::uint32_t size) {
  if (size < ANNOUNCED_SIZE_LIMIT) return;
  // The mask keeps the low 24 bits: 16777221 bytes is reported as 5.
  sayOnStderr(
      "%s: warning: %s is %u bytes long, 16 MiB or more; the device is told only the "
      "low 24 bits of its size (%u)\n",
      program, what, size, size & (ANNOUNCED_SIZE_LIMIT - 1));
}
