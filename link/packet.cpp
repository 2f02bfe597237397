#include "link/packet.h"

#include "link/driver.h"

std::uint8_t sendTraced(std::uint8_t Octet, Trace trace) {
  std::uint8_t sent = sendOrvo(Octet);
  if (trace == Trace::Shown) std::printf("%02X ", sent);
  return sent;
}

void sendHeader(std::uint8_t machineId, std::uint8_t commandId, std::uint16_t length, Trace trace) {
  sendTraced(machineId, trace);
  sendTraced(commandId, trace);
  sendTraced(static_cast<std::uint8_t>(length & 0xFF), trace);
  sendTraced(static_cast<std::uint8_t>(length >> 8), trace);
}

void sendCheckSum(std::uint16_t CheckSum, Trace trace) {
  sendTraced(static_cast<std::uint8_t>(CheckSum & 0xFF), trace);
  sendTraced(static_cast<std::uint8_t>(CheckSum >> 8), trace);
}

void sendRequest(std::uint8_t machineId, std::uint32_t size, std::uint8_t type,
                 const std::uint8_t* name, Trace trace) {
  std::uint8_t nameLength = name[0];
  sendHeader(machineId, CMD_REQUEST, static_cast<std::uint16_t>(nameLength + REQUEST_DATA_FIXED),
             trace);
  std::uint16_t CheckSum = 0;
  const std::uint8_t fixed[REQUEST_DATA_FIXED] = {
      static_cast<std::uint8_t>(size & 0xFF), static_cast<std::uint8_t>((size >> 8) & 0xFF),
      static_cast<std::uint8_t>((size >> 16) & 0xFF), 0x00, type, nameLength};
  for (std::uint8_t Octet : fixed) CheckSum = addToCheckSum(CheckSum, sendTraced(Octet, trace));
  for (int k = 1; k <= nameLength; ++k)
    CheckSum = addToCheckSum(CheckSum, sendTraced(name[k], trace));
  sendCheckSum(CheckSum, trace);
}

void readReply(std::uint8_t commandId, Trace trace) {
  // What was printed is seen before the wait on the device.
  std::fflush(stdout);
  for (int k = 0; k < replyBytes(commandId); ++k) {
    std::uint8_t Octet = getOrvo();
    if (trace == Trace::Shown) std::printf("%02X ", Octet);
  }
}

std::uint16_t sendHalf(const std::uint8_t* half, std::int32_t toWrite, int figureBase,
                       std::uint16_t CheckSum) {
  for (std::int32_t i = 0; i < toWrite; ++i) {
    CheckSum = addToCheckSum(CheckSum, sendOrvo(half[i]));
    if (i % 1024 == 0) {
      std::printf("%d/64\r", static_cast<int>(i / 1024) + figureBase);
      std::fflush(stdout);
    }
  }
  return CheckSum;
}

namespace {

// One data packet of NbLu bytes with its progress figures, checksum and
// reply.  Traced, the header's bytes are followed by the byte count, and the
// reply by its label.
void sendDataPacket(std::uint8_t machineId, const std::uint8_t* Buffer1,
                    const std::uint8_t* Buffer2, std::int32_t halfSize, std::int32_t NbLu,
                    Trace trace) {
  linkExchange = "data packet";
  // Only the low 16 bits of the count fit the length field.
  sendHeader(machineId, CMD_DATA, static_cast<std::uint16_t>(NbLu & 0xFFFF), trace);
  if (trace == Trace::Shown) std::printf("%d\n", NbLu);
  std::int32_t toWrite = NbLu < halfSize ? NbLu : halfSize;
  std::uint16_t CheckSum = sendHalf(Buffer1, toWrite, 0, 0);
  if (NbLu > halfSize) CheckSum = sendHalf(Buffer2, NbLu - halfSize, 32, CheckSum);
  std::printf("\n");
  sendCheckSum(CheckSum, trace);
  if (trace == Trace::Shown) std::printf("\nGet :");
  readReply(CMD_DATA, trace);
}

// The continue exchange: the continue packet, its reply and the
// acknowledge, each labelled when traced.
void continueExchange(std::uint8_t continueId, std::uint8_t acknowledgeId, Trace trace) {
  linkExchange = "continue packet";
  if (trace == Trace::Shown) std::printf("\nSend :");
  sendHeader(continueId, CMD_CONTINUE, 0, trace);
  if (trace == Trace::Shown) std::printf("\nGet :");
  readReply(CMD_CONTINUE, trace);
  if (trace == Trace::Shown) std::printf("\nSend :");
  sendHeader(acknowledgeId, CMD_ACK, 0, trace);
}

// The end exchange is never traced.
void endExchange(std::uint8_t machineId) {
  linkExchange = "end-of-transmission packet";
  sendHeader(machineId, CMD_END, 0, Trace::Quiet);
  readReply(CMD_END, Trace::Quiet);
}

}  // namespace

bool sendBlocks(std::FILE* InFile, std::uint8_t* Buffer1, std::uint8_t* Buffer2,
                std::int32_t halfSize, std::uint8_t transferId, std::uint8_t continueId,
                Trace trace) {
  bool Continue = true;
  while (Continue) {
    std::int32_t NbLu = readBlock(InFile, Buffer1, Buffer2, static_cast<std::size_t>(halfSize));
    if (NbLu < 0) return false;
    if (NbLu != 2 * halfSize) Continue = false;
    sendDataPacket(transferId, Buffer1, Buffer2, halfSize, NbLu, trace);
    if (Continue)
      continueExchange(continueId, transferId, trace);
    else
      endExchange(transferId);
  }
  return true;
}

std::int32_t readBlock(std::FILE* InFile, std::uint8_t* Buffer1, std::uint8_t* Buffer2,
                       std::size_t halfSize) {
  std::size_t NbLu = std::fread(Buffer1, 1, halfSize, InFile);
  NbLu += std::fread(Buffer2, 1, halfSize, InFile);
  if (std::ferror(InFile)) return -1;
  return static_cast<std::int32_t>(NbLu);
}
