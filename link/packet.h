// Sending packets and reading replies over the link, one byte at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "link/console.h"
#include "link/driver.h"
#include "link/protocol.h"

// A header: machine ID, the command ID of the step, and the 16-bit length,
// low byte first.
void sendHeader(Console& console, Step step, std::uint8_t machineId, std::uint16_t length);

void sendCheckSum(Console& console, std::uint16_t CheckSum);

// A send request: size (its low 24 bits), type, and the name given as its
// length byte followed by that many characters.
void sendRequest(Console& console, std::uint8_t machineId, std::uint32_t size, std::uint8_t type,
                 const std::uint8_t* name);

// Reads the reply to the step's packet.  The bytes are not looked at.
void readReply(Console& console, Step step);

// A header-only packet and its reply.
void headerOnlyExchange(Console& console, Step step, std::uint8_t machineId);

// Sends the toWrite bytes of one half of a block, adding each to CheckSum,
// and draws the progress figure figureBase + i / 1024 at every 1024th byte;
// sentBefore bytes of the block went out before this half.
std::uint16_t sendHalf(Console& console, const std::uint8_t* half, std::int32_t toWrite,
                       int figureBase, std::int32_t sentBefore, std::uint16_t CheckSum);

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
void announce(Console& console, const Announcement& announcement);

// How the block loop ended.
struct BlocksSent {
  bool readFailed = false;
  int readErrno = 0;        // the reason of the read that failed
  std::uint64_t bytes = 0;  // data bytes that went out
};

// The block loop: reads InFile block by block into the two halves of
// halfSize bytes and sends each block in a data packet, with a continue
// exchange after every full block, until the first block shorter than two
// halves, which the end exchange follows.  Every packet goes with
// transferId but the continue packet, which goes with continueId.  A block
// whose read failed is not sent, and the loop ends there.
BlocksSent sendBlocks(Console& console, std::FILE* InFile, std::uint8_t* Buffer1,
                      std::uint8_t* Buffer2, std::int32_t halfSize, std::uint8_t transferId,
                      std::uint8_t continueId);

// Reads one block into its two halves of halfSize bytes each and returns
// NbLu, the bytes read; -1 when a read failed, which is never the end of
// the input, with the read's errno in readErrno.
std::int32_t readBlock(std::FILE* InFile, std::uint8_t* Buffer1, std::uint8_t* Buffer2,
                       std::size_t halfSize, int& readErrno);
