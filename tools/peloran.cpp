// peloran: sends an application container to the device over the link
// cable, printing a trace of the protocol.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "container/payload.h"
#include "link/driver.h"
#include "link/files.h"
#include "link/packet.h"
#include "link/session.h"

namespace {

constexpr std::int32_t kHalfSize = 32768;
constexpr int kLongestName = 15;
constexpr std::uint32_t kAnnouncedSizeLimit = 1u << 24;
constexpr std::uint8_t kRequestId = 0x08;
constexpr std::uint8_t kTransferId = kRequestId | TRANSFER_ID_BIT;

std::uint8_t Buffer1[kHalfSize];
std::uint8_t Buffer2[kHalfSize];

using OpenFile = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

// Says why the container cannot be sent; false when it can.
bool refuseContainer(const char* path, PayloadHeader header, const std::uint8_t AppName[16],
                     std::int32_t AppSize) {
  switch (header) {
    case PayloadHeader::Incomplete:
      std::fprintf(stderr,
                   "peloran: %s holds no complete application header: it is shorter than 78 "
                   "bytes, or ends inside its \"License\" section or the header after it\n",
                   path);
      return true;
    case PayloadHeader::Unsteppable:
      std::fprintf(stderr,
                   "peloran: the \"License\" section of %s announces a payload of %u bytes, "
                   "which cannot be stepped over: the container is damaged\n",
                   path, static_cast<std::uint32_t>(AppSize));
      return true;
    case PayloadHeader::Complete:
      break;
  }
  if (AppName[0] > kLongestName) {
    std::fprintf(stderr,
                 "peloran: the application header of %s gives a name of %d characters, more "
                 "than the %d a header holds: the container is damaged\n",
                 path, AppName[0], kLongestName);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  OpenFile heldFile(argc >= 2 ? openInputFile(argv[1]) : nullptr, &std::fclose);
  if (!heldFile) {
    printOpenFailure("Error", "PELORAN");
    return EXIT_INPUT_FAILURE;
  }
  std::FILE* InFile = heldFile.get();
  const char* path = argv[1];

  std::uint8_t AppName[16];
  std::int32_t AppSize = 0;
  PayloadHeader header = locatePayload(InFile, AppName, AppSize);
  if (refuseContainer(path, header, AppName, AppSize)) return EXIT_INPUT_FAILURE;
  if (static_cast<std::uint32_t>(AppSize) >= kAnnouncedSizeLimit)
    std::fprintf(stderr,
                 "peloran: warning: the application in %s is %u bytes long, 16 MiB or more; the "
                 "device is told only the low 24 bits of its size (%u)\n",
                 path, static_cast<std::uint32_t>(AppSize),
                 static_cast<std::uint32_t>(AppSize) & (kAnnouncedSizeLimit - 1));

  if (!startLink("peloran", argc, argv, 200)) return EXIT_LINK_FAILURE;

  try {
    linkExchange = "ready check";
    std::printf("Send : ");
    sendHeader(0x00, CMD_READY, 0, Trace::Shown);
    std::printf("\nGet : ");
    readReply(CMD_READY, Trace::Shown);
    for (int check = 0; check < 2; ++check) {
      std::printf("\nSend : ");
      sendHeader(kRequestId, CMD_READY, 0, Trace::Shown);
      std::printf("\nGet : ");
      readReply(CMD_READY, Trace::Shown);
    }

    linkExchange = "send request";
    sendRequest(kRequestId, static_cast<std::uint32_t>(AppSize), TYPE_APPLICATION, AppName,
                Trace::Shown);
    std::printf("\nGet : ");
    readReply(CMD_REQUEST, Trace::Shown);
    std::printf("\nSend : ");
    sendHeader(kRequestId, CMD_ACK, 0, Trace::Shown);
    std::printf("\n");

    if (!sendBlocks(InFile, Buffer1, Buffer2, kHalfSize, kTransferId, kRequestId, Trace::Shown))
      return reportReadFailure("peloran", path);
  } catch (const LinkTimeout& failure) {
    return reportLinkFailure("peloran", failure);
  }
  return EXIT_DONE;
}
