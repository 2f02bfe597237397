// What the driver target sends, as the first bytes of its input choose it:
// the announcement and the block loop of either sender, for an object held
// in memory.  The seed writer (fuzz/make_seeds.cpp) sends the same, so that
// its seeds are what this packet layer sends and reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "link/byte_link.h"
#include "link/driver.h"
#include "packets/packet.h"
#include "protocol/protocol.h"
#include "senders/console.h"

namespace fuzz {

// Bit 0 of the options: the application sender's profile, else the image
// sender's; bit 1, for an image: the second family's request ID.
constexpr std::uint8_t kApplication = 0x01;
constexpr std::uint8_t kSecondFamily = 0x02;

// The bit link the target sends through: the turn's hold reads the status
// register for a while, which would spend the input on nothing.
constexpr LinkTimeouts kTimeouts{5, 30};
constexpr TurnHold kNoHold{0, 0, 0};

// Announces the object and sends it in blocks over the link, as the sender
// the options choose.  False when the object cannot be held as a file.
inline bool sendObject(ByteLink& link, std::uint8_t options, const std::uint8_t* object,
                       std::size_t length) {
  static std::uint8_t Buffer1[APPLICATION_FULL_BLOCK / 2];
  static std::uint8_t Buffer2[APPLICATION_FULL_BLOCK / 2];
  static std::uint8_t empty[1];
  std::FILE* InFile = length > 0 ? fmemopen(const_cast<std::uint8_t*>(object), length, "rb")
                                 : fmemopen(empty, 1, "rb");
  if (InFile == nullptr) return false;
  if (length == 0) std::fseek(InFile, 1, SEEK_SET);

  bool application = (options & kApplication) != 0;
  const std::uint8_t name[4] = {3, 'A', 'B', 'C'};
  const std::uint8_t noName[1] = {0};
  std::uint8_t requestId = application ? 0x08 : ((options & kSecondFamily) != 0 ? 0x18 : 0x08);
  std::uint8_t transferId = requestId | TRANSFER_ID_BIT;
  Announcement announcement{application ? APPLICATION_READY_CHECKS : SYSTEM_IMAGE_READY_CHECKS,
                            requestId,
                            application ? requestId : transferId,
                            static_cast<std::uint32_t>(length),
                            application ? TYPE_APPLICATION : TYPE_SYSTEM_IMAGE,
                            application ? name : noName};
  std::int32_t halfSize = application ? APPLICATION_FULL_BLOCK / 2 : SYSTEM_IMAGE_FULL_BLOCK / 2;

  TraceConsole trace;
  ProgressConsole progress;
  ProgressConsole& console = application ? static_cast<ProgressConsole&>(trace) : progress;
  struct Closed {
    std::FILE* file;
    ~Closed() { std::fclose(file); }
  } closed{InFile};
  announce(link, console, announcement);
  sendBlocks(link, console, InFile, Buffer1, Buffer2, halfSize, transferId,
             application ? requestId : transferId);
  return true;
}

}  // namespace fuzz
