// Sending packets and reading replies over a byte link.  Each packet goes
// to the link whole, each reply is asked for whole, and the console is told
// of their bytes as they go over.
#pragma once

#include <cstdint>
#include <cstdio>

#include "link/byte_link.h"
#include "protocol/protocol.h"

// The command ID of a step's packet, and the name of its exchange.
std::uint8_t commandOf(Step step);
const char* exchangeOf(Step step);

// What the packet layer reports of a transfer as it goes.
class Console {
 public:
  virtual ~Console() = default;
  virtual void packetStarts(Step step) = 0;
  virtual void packetEnds(Step step) = 0;
  virtual void replyStarts(Step step) = 0;
  // A byte of a packet or a reply has gone over the link; the data bytes of
  // a block are not reported.
  virtual void byte(std::uint8_t Octet) = 0;
  // A data packet's header has gone out, for a block of NbLu bytes.
  virtual void blockCount(std::int32_t NbLu) = 0;
  // Progress figure n: n / 64 of a full block is on its way, sentInBlock
  // bytes of it have gone.
  virtual void figure(int n, std::int32_t sentInBlock) = 0;
  // Each data byte of a block has gone: sentInBlock of them so far.  Called
  // from the bit loop, so it may do nothing that takes long; by default it
  // does nothing.
  virtual void dataGone(std::int32_t /*sentInBlock*/) {}
  // The block's NbLu data bytes have all gone out.
  virtual void dataEnds(std::int32_t NbLu) = 0;
  // A wait on the device comes next.
  virtual void beforeWait() = 0;
};

// A header-only packet: machine ID, the command ID of the step, and the
// 16-bit length, low byte first.
void sendHeader(ByteLink& link, Console& console, Step step, std::uint8_t machineId,
                std::uint16_t length);

// A send request: size (its low 24 bits), type, and the name given as its
// length byte followed by that many characters.
void sendRequest(ByteLink& link, Console& console, std::uint8_t machineId, std::uint32_t size,
                 std::uint8_t type, const std::uint8_t* name);

// The sum of the bytes, added to CheckSum, as the checksum of a packet.
std::uint16_t checkSumOf(Bytes bytes, std::uint16_t CheckSum = 0);

// One data packet of NbLu bytes, the first halfSize of them (or all, if
// fewer) from Buffer1 and the rest from Buffer2, with its checksum and
// reply.  The console draws the progress figure n + i / 1024 at every
// 1024th byte i of a half, n being 0 for the first half and 32 for the
// second.
void sendDataPacket(ByteLink& link, Console& console, std::uint8_t machineId,
                    const std::uint8_t* Buffer1, const std::uint8_t* Buffer2, std::int32_t halfSize,
                    std::int32_t NbLu);

// Reads the reply to the step's packet.  The bytes are not looked at.
void readReply(ByteLink& link, Console& console, Step step);

// A header-only packet and its reply.
void headerOnlyExchange(ByteLink& link, Console& console, Step step, std::uint8_t machineId);

// How a sender opens a transfer: its ready checks (the first with machine
// ID 0x00, the others with the request ID), the send request with the
// request ID, and the acknowledge of its reply with ackId.
struct Announcement {
  int readyChecks;
  std::uint8_t requestId;
  std::uint8_t ackId;
  std::uint32_t size;
  std::uint8_t type;
  const std::uint8_t* name;  // length byte, then the characters
};
void announce(ByteLink& link, Console& console, const Announcement& announcement);

// How the block loop ended.
struct BlocksSent {
  bool readFailed = false;
  int readErrno = 0;  // the reason of the read that failed
  bool grewPastMost = false;
  std::uint64_t bytes = 0;  // data bytes that went out
};

// No bound on the bytes a block loop sends.
constexpr std::uint64_t kNoMostBytes = UINT64_MAX;

// The block loop: reads InFile block by block into the two halves of
// halfSize bytes and sends each block in a data packet, with a continue
// exchange after every full block, until the first block shorter than two
// halves, which the end exchange follows.  Every packet goes with
// transferId but the continue packet, which goes with continueId.  A block
// whose read failed is not sent, and the loop ends there; so is a block
// that would take the bytes sent past mostBytes (a file that grew).
BlocksSent sendBlocks(ByteLink& link, Console& console, std::FILE* InFile, std::uint8_t* Buffer1,
                      std::uint8_t* Buffer2, std::int32_t halfSize, std::uint8_t transferId,
                      std::uint8_t continueId, std::uint64_t mostBytes = kNoMostBytes);

// Reads one block into its two halves of halfSize bytes each and returns
// NbLu, the bytes read; -1 when a read failed, which is never the end of
// the input, with the read's errno in readErrno.
std::int32_t readBlock(std::FILE* InFile, std::uint8_t* Buffer1, std::uint8_t* Buffer2,
                       std::size_t halfSize, int& readErrno);
