// The device's link protocol: command IDs and their names, the packets of a
// transfer in order, reply lengths and the checksum.
// Shared by the senders and the device emulator.
#pragma once

#include <cstdint>

constexpr std::uint8_t CMD_READY = 0x68;
constexpr std::uint8_t CMD_REQUEST = 0xC9;
constexpr std::uint8_t CMD_ACK = 0x56;
constexpr std::uint8_t CMD_DATA = 0x15;
constexpr std::uint8_t CMD_CONTINUE = 0x78;
constexpr std::uint8_t CMD_END = 0x92;

// The packets of a transfer, in the order they go out.
enum class Step { FirstReady, Ready, Request, RequestAck, Data, Continue, ContinueAck, End };

// What each kind of packet is called, in the senders' messages and in the
// device's report alike.
struct CommandName {
  std::uint8_t commandId;
  const char* name;
};
inline constexpr CommandName COMMAND_NAMES[] = {
    {CMD_READY, "ready check"},        {CMD_REQUEST, "send request"},
    {CMD_ACK, "acknowledge"},          {CMD_DATA, "data packet"},
    {CMD_CONTINUE, "continue packet"}, {CMD_END, "end-of-transmission packet"},
};

// A sender only names its own packets; a device may see any command ID.
constexpr const char* commandName(std::uint8_t commandId) {
  for (const auto& entry : COMMAND_NAMES)
    if (entry.commandId == commandId) return entry.name;
  return "unknown packet";
}

// Type byte of a send request.
constexpr std::uint8_t TYPE_SYSTEM_IMAGE = 0x23;
constexpr std::uint8_t TYPE_APPLICATION = 0x24;

// Machine IDs: the first ready check goes with 0x00; the request ID names
// the device's family, and its transfer ID is the same with bit 7 set.
constexpr std::uint8_t FIRST_READY_ID = 0x00;
constexpr std::uint8_t REQUEST_ID_FIRST_FAMILY = 0x08;
constexpr std::uint8_t REQUEST_ID_SECOND_FAMILY = 0x18;
constexpr std::uint8_t TRANSFER_ID_BIT = 0x80;

// The largest block of each kind of object: a block of this size is never
// the last one.
constexpr std::int32_t SYSTEM_IMAGE_FULL_BLOCK = 65530;
constexpr std::int32_t APPLICATION_FULL_BLOCK = 65536;

// The size field of a send request holds only the low 24 bits.
constexpr std::uint32_t ANNOUNCED_SIZE_LIMIT = 1u << 24;

// Ready checks before the send request.
constexpr int SYSTEM_IMAGE_READY_CHECKS = 2;
constexpr int APPLICATION_READY_CHECKS = 3;

// Bytes of request data before the name's characters.
constexpr int REQUEST_DATA_FIXED = 6;

// The number of reply bytes the device sends after a packet of this kind.
constexpr int replyBytes(std::uint8_t commandId) {
  switch (commandId) {
    case CMD_REQUEST:
    case CMD_CONTINUE: return 8;
    case CMD_ACK: return 0;
    default: return 4;
  }
}

// Packets of these kinds carry data and a checksum; the others are 4 bytes.
constexpr bool carriesData(std::uint8_t commandId) {
  return commandId == CMD_REQUEST || commandId == CMD_DATA;
}

constexpr std::uint16_t addToCheckSum(std::uint16_t CheckSum, std::uint8_t Octet) {
  return static_cast<std::uint16_t>(CheckSum + Octet);
}
