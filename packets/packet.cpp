/*
 * Turns a transfer into packets on a ByteLink and reports their bytes to a Console as they pass.
 * announce() opens the transfer, and sendBlocks() then carries the file, alternating data packets
 * with continue exchanges until the end exchange. The link reports progress to a RunProgress
 * object as a running byte count, which that object translates into console calls. Packets are
 * handed to the link as views of local or caller-owned buffers, so the bytes must stay unchanged
 * while a send runs. Input failures come back in BlocksSent.
 */
#include "packets/packet.h"

#include <array>
#include <cerrno>

namespace {

constexpr std::size_t kHeaderBytes = 4;
constexpr std::size_t kCheckSumBytes = 2;
// The fixed part of a send request, a name of up to 255 characters and the
// checksum.
constexpr std::size_t kLongestRequest = kHeaderBytes + REQUEST_DATA_FIXED + 255 + kCheckSumBytes;
constexpr std::size_t kLongestReply = 8;

// Every byte of a run shown as it goes over.
class EachByteShown : public RunProgress {
 public:
  EachByteShown(Console& console, Bytes bytes) : console_(console), bytes_(bytes) {}
  // The argument is the running total, not the number of new bytes: a call with 3 and then one
  // with 5 show bytes 0 to 2, then 3 and 4. Repeating a total shows nothing twice.
  void gone(std::size_t bytes) override {
    for (; shown_ < bytes; ++shown_) console_.byte(bytes_[shown_]);
  }

 private:
  Console& console_;
  Bytes bytes_;
  std::size_t shown_ = 0;
};

// A data packet as it goes over: its header and checksum bytes shown, its
// block's count once the header has gone, the progress figures, and the end
// of the block once its last byte has gone.
class BlockShown : public RunProgress {
 public:
  BlockShown(Console& console, const std::uint8_t* header, const std::uint8_t* checkSum,
             std::int32_t halfSize, std::int32_t NbLu)
      : console_(console),
        header_(header),
        checkSum_(checkSum),
        halfSize_(static_cast<std::size_t>(halfSize)),
        blockBytes_(static_cast<std::size_t>(NbLu)),
        NbLu_(NbLu) {}

  void gone(std::size_t bytes) override {
    for (; shown_ < bytes; ++shown_) {
      showByte(shown_);
      std::size_t count = shown_ + 1;
      if (count == kHeaderBytes) {
        console_.blockCount(NbLu_);
        // An empty block ends where the header ends, and the branch below is skipped at that
        // count, so the end must be told here. With 3 data bytes it is told at count 7 instead,
        // before the two checksum bytes.
        if (blockBytes_ == 0) console_.dataEnds(NbLu_);
      } else if (count == kHeaderBytes + blockBytes_) {
        console_.dataEnds(NbLu_);
      }
    }
  }

 private:
  void showByte(std::size_t at) {
    if (at < kHeaderBytes) return console_.byte(header_[at]);
    std::size_t inBlock = at - kHeaderBytes;
    // Past the block come the checksum bytes: with 3 data bytes, packet position 7 gives inBlock 3
    // and so checkSum_[0].
    if (inBlock >= blockBytes_) return console_.byte(checkSum_[inBlock - blockBytes_]);
    console_.dataGone(static_cast<std::int32_t>(inBlock + 1));
    // With halves of 32768 bytes, inBlock 33792 lies 1024 into the second half and draws figure 1
    // + 32 = 33, with 33793 bytes gone. The first half then draws figures 0 to 31 and the second
    // 32 to 63.
    bool secondHalf = inBlock >= halfSize_;
    std::size_t inHalf = secondHalf ? inBlock - halfSize_ : inBlock;
    if (inHalf % 1024 == 0)
      console_.figure(static_cast<int>(inHalf / 1024) + (secondHalf ? 32 : 0),
                      static_cast<std::int32_t>(inBlock + 1));
  }

  Console& console_;
  const std::uint8_t* header_;
  const std::uint8_t* checkSum_;
  std::size_t halfSize_;
  std::size_t blockBytes_;
  std::int32_t NbLu_;
  std::size_t shown_ = 0;
};

std::array<std::uint8_t, kHeaderBytes> headerOf(Step step, std::uint8_t machineId,
                                                std::uint16_t length) {
  // The low byte goes first: a length of 300, 0x012C, becomes 2C 01.
  return {machineId, commandOf(step), static_cast<std::uint8_t>(length & 0xFF),
          static_cast<std::uint8_t>(length >> 8)};
}

std::array<std::uint8_t, kCheckSumBytes> checkSumBytes(std::uint16_t CheckSum) {
  return {static_cast<std::uint8_t>(CheckSum & 0xFF), static_cast<std::uint8_t>(CheckSum >> 8)};
}

// Names the step's exchange and tells the console the packet starts.
void packetStarts(ByteLink& link, Console& console, Step step) {
  link.setExchange(exchangeOf(step));
  console.packetStarts(step);
}

// The continue exchange: the continue packet, its reply and the acknowledge.
void continueExchange(ByteLink& link, Console& console, std::uint8_t continueId,
                      std::uint8_t acknowledgeId) {
  headerOnlyExchange(link, console, Step::Continue, continueId);
  headerOnlyExchange(link, console, Step::ContinueAck, acknowledgeId);
}

}  // namespace

std::uint8_t commandOf(Step step) {
  switch (step) {
    case Step::FirstReady:
    case Step::Ready: return CMD_READY;
    case Step::Request: return CMD_REQUEST;
    case Step::RequestAck:
    case Step::ContinueAck: return CMD_ACK;
    case Step::Data: return CMD_DATA;
    case Step::Continue: return CMD_CONTINUE;
    case Step::End: return CMD_END;
  }
  // Reached only by a value that is none of the listed steps. A new step needs its own case, or it
  // would go out as an end packet.
  return CMD_END;
}

// An acknowledge belongs to the exchange of the packet whose reply it
// acknowledges.
const char* exchangeOf(Step step) {
  // Both acknowledges share CMD_ACK, so going through commandOf() would lose which exchange they
  // close. These two cases must come before the general one.
  if (step == Step::RequestAck) return commandName(CMD_REQUEST);
  if (step == Step::ContinueAck) return commandName(CMD_CONTINUE);
  return commandName(commandOf(step));
}

// Starts from the sum passed in, so data lying in several buffers can be summed piece by piece, in
// order, by feeding each result into the next call.
std::uint16_t checkSumOf(Bytes bytes, std::uint16_t CheckSum) {
  for (std::uint8_t Octet : bytes) CheckSum = addToCheckSum(CheckSum, Octet);
  return CheckSum;
}

void sendHeader(ByteLink& link, Console& console, Step step, std::uint8_t machineId,
                std::uint16_t length) {
  packetStarts(link, console, step);
  auto header = headerOf(step, machineId, length);
  const Bytes pieces[] = {header};
  EachByteShown shown(console, header);
  link.send(pieces, shown);
}

void sendRequest(ByteLink& link, Console& console, std::uint8_t machineId, std::uint32_t size,
                 std::uint8_t type, const std::uint8_t* name) {
  // The length byte bounds everything that follows: at most 255 characters are read from name + 1,
  // which kLongestRequest has room for. No terminating zero is needed or sent.
  std::uint8_t nameLength = name[0];
  packetStarts(link, console, Step::Request);
  std::array<std::uint8_t, kLongestRequest> packet{};
  auto header = headerOf(Step::Request, machineId,
                         static_cast<std::uint16_t>(nameLength + REQUEST_DATA_FIXED));
  // The size goes low byte first and loses its top 8 bits: 0x012345 becomes 45 23 01, followed by
  // the fixed 00.
  const std::uint8_t fixed[REQUEST_DATA_FIXED] = {static_cast<std::uint8_t>(size & 0xFF),
                                                  static_cast<std::uint8_t>((size >> 8) & 0xFF),
                                                  static_cast<std::uint8_t>((size >> 16) & 0xFF),
                                                  0x00,
                                                  type,
                                                  nameLength};
  auto at = std::copy(header.begin(), header.end(), packet.begin());
  // Marks where the checksum starts. It covers the fixed part and the name, but not the header,
  // just as the length field does.
  auto dataStart = at;
  at = std::copy(std::begin(fixed), std::end(fixed), at);
  at = std::copy(name + 1, name + 1 + nameLength, at);
  auto sum = checkSumBytes(checkSumOf({dataStart, at}));
  at = std::copy(sum.begin(), sum.end(), at);
  Bytes whole(packet.begin(), at);
  const Bytes pieces[] = {whole};
  EachByteShown shown(console, whole);
  link.send(pieces, shown);
  console.packetEnds(Step::Request);
}

void sendDataPacket(ByteLink& link, Console& console, std::uint8_t machineId,
                    const std::uint8_t* Buffer1, const std::uint8_t* Buffer2, std::int32_t halfSize,
                    std::int32_t NbLu) {
  packetStarts(link, console, Step::Data);
  // Only the low 16 bits of the count fit the length field.
  auto header = headerOf(Step::Data, machineId, static_cast<std::uint16_t>(NbLu & 0xFFFF));
  // With halves of 32768 bytes, an NbLu of 40000 gives 32768 bytes here and 7232 in the second
  // piece. A block that fits the first half leaves the second piece empty, so Buffer2 is not read.
  Bytes first(Buffer1, static_cast<std::size_t>(NbLu < halfSize ? NbLu : halfSize));
  Bytes second(Buffer2, static_cast<std::size_t>(NbLu > halfSize ? NbLu - halfSize : 0));
  auto sum = checkSumBytes(checkSumOf(second, checkSumOf(first)));
  const Bytes pieces[] = {header, first, second, sum};
  BlockShown shown(console, header.data(), sum.data(), halfSize, NbLu);
  link.send(pieces, shown);
  readReply(link, console, Step::Data);
}

void readReply(ByteLink& link, Console& console, Step step) {
  link.setExchange(exchangeOf(step));
  console.replyStarts(step);
  console.beforeWait();
  std::array<std::uint8_t, kLongestReply> reply{};
  // The span must fit the array, so no command's reply may be longer than kLongestReply. The
  // progress object views the same memory that receive() fills, and therefore shows the received
  // bytes rather than the initial zeros.
  std::span<std::uint8_t> expected(reply.data(),
                                   static_cast<std::size_t>(replyBytes(commandOf(step))));
  EachByteShown shown(console, expected);
  link.receive(expected, shown);
}

void headerOnlyExchange(ByteLink& link, Console& console, Step step, std::uint8_t machineId) {
  sendHeader(link, console, step, machineId, 0);
  console.packetEnds(step);
  // Some packets may have no reply. Waiting for one after them would be waiting for bytes that the
  // protocol table does not announce.
  if (replyBytes(commandOf(step)) > 0) readReply(link, console, step);
}

void announce(ByteLink& link, Console& console, const Announcement& announcement) {
  headerOnlyExchange(link, console, Step::FirstReady, FIRST_READY_ID);
  // Counting starts at 1 because the first ready check has already gone: a readyChecks of 3 sends
  // one FirstReady and two Ready packets. A value of 1 or less still sends the first.
  for (int check = 1; check < announcement.readyChecks; ++check)
    headerOnlyExchange(link, console, Step::Ready, announcement.requestId);
  sendRequest(link, console, announcement.requestId, announcement.size, announcement.type,
              announcement.name);
  readReply(link, console, Step::Request);
  headerOnlyExchange(link, console, Step::RequestAck, announcement.ackId);
}

BlocksSent sendBlocks(ByteLink& link, Console& console, std::FILE* InFile, std::uint8_t* Buffer1,
                      std::uint8_t* Buffer2, std::int32_t halfSize, std::uint8_t transferId,
                      std::uint8_t continueId, std::uint64_t mostBytes) {
  BlocksSent sent;
  bool Continue = true;
  while (Continue) {
    std::int32_t NbLu =
        readBlock(InFile, Buffer1, Buffer2, static_cast<std::size_t>(halfSize), sent.readErrno);
    if (NbLu < 0) {
      sent.readFailed = true;
      return sent;
    }
    // sent.bytes never exceeds mostBytes, so the subtraction cannot wrap, whereas adding NbLu to
    // the total could. A block that lands exactly on the bound is still sent. Leaving here, as
    // after a failed read, sends no end exchange.
    if (static_cast<std::uint64_t>(NbLu) > mostBytes - sent.bytes) {
      sent.grewPastMost = true;
      return sent;
    }
    // Only a short block ends the loop. A file of exactly one full block therefore sends that
    // block, a continue exchange, an empty data packet and then the end exchange. An empty file
    // sends just the last two.
    if (NbLu != 2 * halfSize) Continue = false;
    sendDataPacket(link, console, transferId, Buffer1, Buffer2, halfSize, NbLu);
    sent.bytes += static_cast<std::uint64_t>(NbLu);
    if (Continue)
      continueExchange(link, console, continueId, transferId);
    else
      headerOnlyExchange(link, console, Step::End, transferId);
  }
  return sent;
}

std::int32_t readBlock(std::FILE* InFile, std::uint8_t* Buffer1, std::uint8_t* Buffer2,
                       std::size_t halfSize, int& readErrno) {
  // Cleared so that a stale value from earlier work is not reported as the reason for a failed
  // read.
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
