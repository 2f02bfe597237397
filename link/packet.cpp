/*
 * Carries a transfer over the link: announce opens it with ready checks and the send request, then
 * sendBlocks reads the file and sends one data packet per block until a short block ends it. The
 * other functions build the packets for these two out of single bytes. A checksum is passed along
 * as a value and covers only the data part of a packet, not its header. Link::current() is used
 * for each header and reply, so a link has to be in place before anything here is called.
 */
#include "link/packet.h"

#include <cerrno>

namespace {

std::uint8_t sendShown(Console& console, std::uint8_t Octet) {
  // The console and the checksums take the byte sendOrvo returns, not the one handed in.
  std::uint8_t sent = sendOrvo(Octet);
  console.byte(sent);
  return sent;
}

// One data packet of NbLu bytes with its progress figures, checksum and
// reply.
void sendDataPacket(Console& console, std::uint8_t machineId, const std::uint8_t* Buffer1,
                    const std::uint8_t* Buffer2, std::int32_t halfSize, std::int32_t NbLu) {
  // Only the low 16 bits of the count fit the length field.
  sendHeader(console, Step::Data, machineId, static_cast<std::uint16_t>(NbLu & 0xFFFF));
  console.blockCount(NbLu);
  std::int32_t toWrite = NbLu < halfSize ? NbLu : halfSize;
  // With halves of 32768 bytes and NbLu 40000, the first call sends 32768 bytes and the second
  // 7232. The first sum seeds the second, so one checksum covers both halves, and figure base 32
  // carries on after the figures 0 to 31.
  std::uint16_t CheckSum = sendHalf(console, Buffer1, toWrite, 0, 0, 0);
  if (NbLu > halfSize)
    CheckSum = sendHalf(console, Buffer2, NbLu - halfSize, 32, halfSize, CheckSum);
  console.dataEnds(NbLu);
  sendCheckSum(console, CheckSum);
  readReply(console, Step::Data);
}

// The continue exchange: the continue packet, its reply and the acknowledge.
void continueExchange(Console& console, std::uint8_t continueId, std::uint8_t acknowledgeId) {
  headerOnlyExchange(console, Step::Continue, continueId);
  headerOnlyExchange(console, Step::ContinueAck, acknowledgeId);
}

}  // namespace

void sendHeader(Console& console, Step step, std::uint8_t machineId, std::uint16_t length) {
  // Set before the first byte goes out; readReply sets it again from its own step.
  Link::current()->setExchange(exchangeOf(step));
  console.packetStarts(step);
  sendShown(console, machineId);
  sendShown(console, commandOf(step));
  sendShown(console, static_cast<std::uint8_t>(length & 0xFF));
  sendShown(console, static_cast<std::uint8_t>(length >> 8));
}

void sendCheckSum(Console& console, std::uint16_t CheckSum) {
  sendShown(console, static_cast<std::uint8_t>(CheckSum & 0xFF));
  sendShown(console, static_cast<std::uint8_t>(CheckSum >> 8));
}

void sendRequest(Console& console, std::uint8_t machineId, std::uint32_t size, std::uint8_t type,
                 const std::uint8_t* name) {
  std::uint8_t nameLength = name[0];
  sendHeader(console, Step::Request, machineId,
             static_cast<std::uint16_t>(nameLength + REQUEST_DATA_FIXED));
  std::uint16_t CheckSum = 0;
  // The size goes low byte first with a zero in fourth place: 0x012345 is sent as 45 23 01 00.
  const std::uint8_t fixed[REQUEST_DATA_FIXED] = {static_cast<std::uint8_t>(size & 0xFF),
                                                  static_cast<std::uint8_t>((size >> 8) & 0xFF),
                                                  static_cast<std::uint8_t>((size >> 16) & 0xFF),
                                                  0x00,
                                                  type,
                                                  nameLength};
  for (std::uint8_t Octet : fixed) CheckSum = addToCheckSum(CheckSum, sendShown(console, Octet));
  // name[0] is the length, so the characters start at 1. The int counter lets a length of 255 end
  // the loop, which an 8-bit counter would never leave.
  for (int k = 1; k <= nameLength; ++k)
    CheckSum = addToCheckSum(CheckSum, sendShown(console, name[k]));
  sendCheckSum(console, CheckSum);
  console.packetEnds(Step::Request);
}

void readReply(Console& console, Step step) {
  Link::current()->setExchange(exchangeOf(step));
  console.replyStarts(step);
  console.beforeWait();
  for (int k = 0; k < replyBytes(commandOf(step)); ++k) console.byte(getOrvo());
}

void headerOnlyExchange(Console& console, Step step, std::uint8_t machineId) {
  sendHeader(console, step, machineId, 0);
  console.packetEnds(step);
  // A step without reply bytes returns here; readReply would still tell the console that a reply
  // starts.
  if (replyBytes(commandOf(step)) > 0) readReply(console, step);
}

std::uint16_t sendHalf(Console& console, const std::uint8_t* half, std::int32_t toWrite,
                       int figureBase, std::int32_t sentBefore, std::uint16_t CheckSum) {
  for (std::int32_t i = 0; i < toWrite; ++i) {
    // Data bytes skip sendShown, so the console gets only the figures. At i 2048 of a second half,
    // with base 32 and 32768 bytes before it, that is figure 34 and count 34817.
    CheckSum = addToCheckSum(CheckSum, sendOrvo(half[i]));
    if (i % 1024 == 0) console.figure(static_cast<int>(i / 1024) + figureBase, sentBefore + i + 1);
  }
  return CheckSum;
}

void announce(Console& console, const Announcement& announcement) {
  headerOnlyExchange(console, Step::FirstReady, FIRST_READY_ID);
  // Counting from 1 makes the first check part of readyChecks: 3 gives one FirstReady and two
  // Ready, and 1 or less still sends the first.
  for (int check = 1; check < announcement.readyChecks; ++check)
    headerOnlyExchange(console, Step::Ready, announcement.requestId);
  sendRequest(console, announcement.requestId, announcement.size, announcement.type,
              announcement.name);
  readReply(console, Step::Request);
  headerOnlyExchange(console, Step::RequestAck, announcement.ackId);
}

BlocksSent sendBlocks(Console& console, std::FILE* InFile, std::uint8_t* Buffer1,
                      std::uint8_t* Buffer2, std::int32_t halfSize, std::uint8_t transferId,
                      std::uint8_t continueId) {
  BlocksSent sent;
  bool Continue = true;
  while (Continue) {
    std::int32_t NbLu =
        readBlock(InFile, Buffer1, Buffer2, static_cast<std::size_t>(halfSize), sent.readErrno);
    if (NbLu < 0) {
      sent.readFailed = true;
      return sent;
    }
    // Only a full block keeps the loop going. A file that is empty or an exact multiple of the
    // block size therefore ends with a data packet of no bytes.
    if (NbLu != 2 * halfSize) Continue = false;
    sendDataPacket(console, transferId, Buffer1, Buffer2, halfSize, NbLu);
    sent.bytes += static_cast<std::uint64_t>(NbLu);
    if (Continue)
      continueExchange(console, continueId, transferId);
    else
      headerOnlyExchange(console, Step::End, transferId);
  }
  return sent;
}

std::int32_t readBlock(std::FILE* InFile, std::uint8_t* Buffer1, std::uint8_t* Buffer2,
                       std::size_t halfSize, int& readErrno) {
  // Cleared so that a read that fails without setting errno does not report an older error.
  errno = 0;
  std::size_t NbLu = std::fread(Buffer1, 1, halfSize, InFile);
  if (std::ferror(InFile)) {
    readErrno = errno;
    return -1;
  }
  NbLu += std::fread(Buffer2, 1, halfSize, InFile);
  if (std::ferror(InFile)) {
    readErrno = errno;
    return -1;
  }
  return static_cast<std::int32_t>(NbLu);
}
