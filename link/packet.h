// Sending packets and reading replies over the link, one byte at a time.
#pragma once

#include <cstdint>
#include <cstdio>

#include "link/protocol.h"

// Whether the bytes that go over the link are printed as "%02X ".
enum class Trace { Quiet, Shown };

std::uint8_t sendTraced(std::uint8_t Octet, Trace trace);

// A header: machine ID, command ID and the 16-bit length, low byte first.
void sendHeader(std::uint8_t machineId, std::uint8_t commandId, std::uint16_t length, Trace trace);

void sendCheckSum(std::uint16_t CheckSum, Trace trace);

// A send request: size (its low 24 bits), type, and the name given as its
// length byte followed by that many characters.
void sendRequest(std::uint8_t machineId, std::uint32_t size, std::uint8_t type,
                 const std::uint8_t* name, Trace trace);

// Reads the reply to a packet of this kind.  The bytes are not looked at.
void readReply(std::uint8_t commandId, Trace trace);

// Sends the toWrite bytes of one half of a block, adding each to CheckSum,
// and draws the progress figure figureBase + i / 1024 at every 1024th byte.
std::uint16_t sendHalf(const std::uint8_t* half, std::int32_t toWrite, int figureBase,
                       std::uint16_t CheckSum);

// The block loop: reads InFile block by block into the two halves of
// halfSize bytes and sends each block in a data packet, with a continue
// exchange after every full block, until the first block shorter than two
// halves, which the end exchange follows.  Every packet goes with
// transferId but the continue packet, which goes with continueId.  Returns
// false when a read failed; that block is not sent.
bool sendBlocks(std::FILE* InFile, std::uint8_t* Buffer1, std::uint8_t* Buffer2,
                std::int32_t halfSize, std::uint8_t transferId, std::uint8_t continueId,
                Trace trace);

// Reads one block into its two halves of halfSize bytes each and returns
// NbLu, the bytes read; -1 when a read failed, which is never the end of
// the input.
std::int32_t readBlock(std::FILE* InFile, std::uint8_t* Buffer1, std::uint8_t* Buffer2,
                       std::size_t halfSize);
