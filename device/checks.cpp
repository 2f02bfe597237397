// The device's side of the packets: what it expects of the sender at each
// stage of the transfer, what it answers, and the report of it all.
#include <algorithm>
#include <cerrno>

#include "common/decimal.h"
#include "device/emulator.h"
#include "device/faults.h"
#include "device/handshake.h"
#include "protocol/protocol.h"

namespace {

// One packet as receivePacket read it. lengthField is the raw field, in which 0 may stand for
// 65536, so the size of a block is taken from data.size(). checkSumOk stays true for a packet
// returned before any checksum is compared.
struct Packet {
  std::uint8_t machineId = 0;
  std::uint8_t commandId = 0;
  std::uint16_t lengthField = 0;
  std::vector<std::uint8_t> data;
  bool checkSumOk = true;
};

// What depends on the type of object sent. The two flags say whether the sender puts the transfer
// ID or the plain request ID into that packet; what and withArticle are wording for messages.
struct SenderProfile {
  std::uint8_t type;
  const char* what;
  const char* withArticle;
  int readyChecks;
  std::uint32_t fullBlock;
  bool requestAckUsesTransferId;
  bool continueUsesTransferId;
};

constexpr SenderProfile kProfiles[] = {
    {TYPE_SYSTEM_IMAGE, "system image", "a system image", SYSTEM_IMAGE_READY_CHECKS,
     SYSTEM_IMAGE_FULL_BLOCK, true, true},
    {TYPE_APPLICATION, "application", "an application", APPLICATION_READY_CHECKS,
     APPLICATION_FULL_BLOCK, false, false},
};

// Null for a type that is not in the table; otherwise a pointer into kProfiles, which lasts as
// long as the program.
const SenderProfile* profileFor(std::uint8_t type) {
  for (const auto& profile : kProfiles)
    if (profile.type == type) return &profile;
  return nullptr;
}

// The mask keeps the text at four characters, such as 0x08, so it fits the buffer with its NUL.
std::string hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
  return text;
}

// Where the exchange stands, and so what the sender must say next.
enum class Stage { FirstReady, MoreReady, RequestAck, Data, Continue, ContinueAck, Ended };

// Plays the device for one transfer: run drives the loop, side_ moves the bits, and the check
// functions move stage_ on while they write what they find into report_. A violation is recorded
// and the exchange goes on, so that one run can show several. The stage and the counts start with
// the object and are not set back for a second run.
class Device {
 public:
  Device(DeviceLines& lines, const DeviceOptions& options, std::FILE* save, DeviceClock& clock,
         FaultNotice notice, ArrivalTally* tally)
      : side_(lines, clock, options.timeoutSeconds, options.firstWaitSeconds),
        options_(options),
        save_(save),
        faults_(options.faults, side_, report_, notice),
        tally_(tally) {}

  // The order for each packet matters. check moves stage_ on first, faults due by now strike
  // before the reply they may disturb, and replyingTo_ is set only while reply runs. So when a
  // wait runs out, the handler can tell a sender that stopped taking the reply from one that
  // stopped sending.
  TransferReport run() {
    try {
      while (stage_ != Stage::Ended) {
        Packet packet = receivePacket();
        faults_.packetIn();
        check(packet);
        faults_.strikeDue();
        replyingTo_ = commandName(packet.commandId);
        reply(packet.commandId);
        replyingTo_ = nullptr;
      }
      // Reached only when the loop ends by itself, through finish. Each of the exceptions below
      // leaves ended false.
      report_.ended = true;
    } catch (const SenderSilent&) {
      if (!side_.senderCame)
        violation("no sender came within " + secondsText(side_.firstWait()) + " s");
      else if (replyingTo_ != nullptr)
        violation(std::string("the sender stopped taking the reply to the ") + replyingTo_);
      else
        violation(std::string("the sender stopped before the end of the transfer, waiting on ") +
                  waitingFor());
    } catch (const LinesGone&) {
      report_.linesGone = true;
    } catch (const DeviceGone&) {
      // What the device did is in the report's faults.
    }
    // Done after each of the exceptions handled above too, so that a reply broken off in the
    // middle of a bit does not leave a line pulled.
    side_.release();
    faults_.noteUnstruck();
    // The flag is gathered during the transfer and reported once here, not once for each bit.
    if (side_.bothLinesPulled) violation("the sender pulled both lines at once");
    return report_;
  }

 private:
  // Keeps the first 20 and drops the rest, so a long transfer that goes wrong at each block does
  // not swell the report.
  void violation(std::string text) {
    if (report_.violations.size() < 20) report_.violations.push_back(std::move(text));
  }

  // The object's bytes so far: the blocks taken and `arriving` of the next.
  void tallyBytes(std::size_t arriving) {
    // With two blocks of 65536 bytes taken and 100 bytes of the next one in, this stores 131172.
    // Relaxed order will do, as the count publishes no other field.
    if (tally_ != nullptr) tally_->bytes.store(report_.bytes + arriving, std::memory_order_relaxed);
  }

  // Fills the plain fields first and sets requested last, with release order, so that a thread
  // which reads it as true with acquire order also sees the type, the size and the name. The name
  // is cut where needed to leave room for its NUL.
  void tallyRequest() {
    if (tally_ == nullptr) return;
    tally_->type = report_.type;
    tally_->announcedSize = report_.announcedSize;
    std::size_t length = std::min(report_.name.size(), sizeof tally_->name - 1);
    std::copy_n(report_.name.begin(), length, tally_->name);
    tally_->name[length] = '\0';
    tally_->requested.store(true, std::memory_order_release);
  }

  // Words the message by the present stage_, so a check has to call it before it moves the stage
  // on.
  const char* waitingFor() const {
    switch (stage_) {
      case Stage::FirstReady: return "the first ready check";
      case Stage::MoreReady: return "a ready check or the send request";
      case Stage::RequestAck: return "the acknowledge of the send request";
      case Stage::Data: return "a data packet";
      case Stage::Continue: return "the continue or end-of-transmission packet";
      case Stage::ContinueAck: return "the acknowledge of the continue packet";
      case Stage::Ended: break;
    }
    return "the end";
  }

  // Every byte from the sender comes through here, so that a fault strikes
  // at the byte count it names.
  std::uint8_t receiveByte() {
    // A stall due from the start strikes once there is a sender to stall:
    // the first wait, not the stall, bounds the wait for it.  The other
    // faults act from the start (a stuck line shows at rest).
    if (!side_.senderCame && faults_.stallDue()) side_.awaitSender();
    faults_.strikeDue();
    std::uint8_t byte = side_.receiveByte();
    faults_.byteIn();
    if (tally_ != nullptr) tally_->senderCame.store(true, std::memory_order_relaxed);
    return byte;
  }

  // Reads the machine ID, the command ID and a length with its low byte first (0x34 0x12 gives
  // 0x1234), then the data and a checksum where the command carries data. A nonzero length on a
  // packet without data is reported but not followed: the next byte is taken as the start of a new
  // packet.
  Packet receivePacket() {
    Packet packet;
    packet.machineId = receiveByte();
    packet.commandId = receiveByte();
    std::uint8_t low = receiveByte();
    std::uint8_t high = receiveByte();
    packet.lengthField = static_cast<std::uint16_t>(low | high << 8);
    if (!carriesData(packet.commandId)) {
      if (packet.lengthField != 0)
        violation(std::string(commandName(packet.commandId)) + " with length field " +
                  std::to_string(packet.lengthField) + " instead of 0");
      return packet;
    }
    std::uint16_t CheckSum = 0;
    std::uint32_t length = packet.lengthField;
    packet.data.reserve(length == 0 ? 2 : length);
    if (packet.commandId == CMD_DATA && length == 0) {
      // Length 0 is an empty block or a full one of 65536 bytes.  An empty
      // block's checksum is 00 00 and the sender then waits for the reply.
      std::uint8_t first = receiveByte();
      std::uint8_t second = receiveByte();
      // Two zeros alone do not settle it, since a full block may begin with them too. If the
      // sender starts no further bit within the grace time, they were the checksum of an empty
      // block; otherwise they are the first two data bytes. Any other pair is data at once,
      // without the wait.
      if (first == 0 && second == 0 && !side_.senderGoesOnWithin(options_.graceSeconds))
        return packet;
      length = APPLICATION_FULL_BLOCK;
      packet.data.reserve(length);
      packet.data.push_back(first);
      packet.data.push_back(second);
      CheckSum = addToCheckSum(addToCheckSum(CheckSum, first), second);
    }
    // Starts with two bytes in hand when the block turned out to be full, as those are already
    // stored and summed. A length of 0 on another command skips the loop, and its checksum is
    // compared with 0.
    while (packet.data.size() < length) {
      std::uint8_t Octet = receiveByte();
      packet.data.push_back(Octet);
      if (packet.commandId == CMD_DATA) tallyBytes(packet.data.size());
      CheckSum = addToCheckSum(CheckSum, Octet);
    }
    std::uint8_t sumLow = receiveByte();
    std::uint8_t sumHigh = receiveByte();
    packet.checkSumOk = static_cast<std::uint16_t>(sumLow | sumHigh << 8) == CheckSum;
    return packet;
  }

  // A reply of the wrong length repeats the reply's bytes for as long as it
  // is.
  void reply(std::uint8_t commandId) {
    // The pattern follows the proper length even when count differs from it: an 8-byte reply cut
    // to 3 sends its first three bytes, and one stretched to 10 starts over after the eighth.
    int length = replyBytes(commandId);
    const std::uint8_t* bytes = length == 8 ? options_.reply8.data() : options_.reply4.data();
    int pattern = length == 8 ? 8 : 4;
    int count = faults_.replyLength(commandId, length);
    for (int k = 0; k < count; ++k) side_.sendByte(bytes[k % pattern]);
  }

  void expectId(const Packet& packet, std::uint8_t expected) {
    if (packet.machineId != expected)
      violation(std::string(commandName(packet.commandId)) + " with machine ID " +
                hex2(packet.machineId) + " instead of " + hex2(expected));
  }

  void unexpected(const Packet& packet) {
    violation(std::string(commandName(packet.commandId)) + " (command ID " +
              hex2(packet.commandId) + ") while waiting for " + waitingFor());
  }

  std::uint8_t transferId() const { return requestId_ | TRANSFER_ID_BIT; }

  void check(const Packet& packet) {
    // A data packet is named by its block number, and takeBlock has not counted it yet, hence the
    // 1: a bad third block arrives with blocks at 2 and is reported as 3. The packet is then
    // handled like any other.
    if (!packet.checkSumOk)
      violation(std::string("bad checksum on ") + commandName(packet.commandId) + " " +
                std::to_string(report_.blocks + (packet.commandId == CMD_DATA ? 1 : 0)));
    switch (stage_) {
      case Stage::FirstReady:
        // The stage moves on whatever the first packet was, so a sender that begins wrongly is
        // still followed through the rest.
        if (packet.commandId != CMD_READY) unexpected(packet);
        expectId(packet, FIRST_READY_ID);
        readyChecks_ = 1;
        stage_ = Stage::MoreReady;
        break;
      case Stage::MoreReady: checkReadyOrRequest(packet); break;
      case Stage::RequestAck:
        checkAcknowledge(
            packet, profile_ && profile_->requestAckUsesTransferId ? transferId() : requestId_);
        break;
      case Stage::Data: checkData(packet); break;
      case Stage::Continue: checkContinueOrEnd(packet); break;
      case Stage::ContinueAck: checkAcknowledge(packet, transferId()); break;
      case Stage::Ended: break;
    }
  }

  // An unexpected packet leaves the stage as it is, so a ready check or the request is still taken
  // after it.
  void checkReadyOrRequest(const Packet& packet) {
    if (packet.commandId == CMD_READY) {
      checkLaterReady(packet);
    } else if (packet.commandId == CMD_REQUEST) {
      checkRequest(packet);
      stage_ = Stage::RequestAck;
    } else {
      unexpected(packet);
    }
  }

  // The second ready check names the device's family by its request ID;
  // those after it must repeat that ID.
  void checkLaterReady(const Packet& packet) {
    // The first ready check set the count to 1, so this picks out the second. Its ID is adopted
    // even when it is neither 0x08 nor 0x18: later packets are held against the ID the sender
    // chose, and a wrong choice is reported once.
    if (readyChecks_ == 1) {
      requestId_ = packet.machineId;
      if (requestId_ != REQUEST_ID_FIRST_FAMILY && requestId_ != REQUEST_ID_SECOND_FAMILY)
        violation("ready check with machine ID " + hex2(requestId_) + " instead of 0x08 or 0x18");
    } else {
      expectId(packet, requestId_);
    }
    ++readyChecks_;
  }

  // Either acknowledge leads to the next data packet.
  void checkAcknowledge(const Packet& packet, std::uint8_t expectedId) {
    // Moves to Data whatever came. A data packet sent in place of the acknowledge is reported and
    // answered, but not counted or saved as a block.
    if (packet.commandId != CMD_ACK) unexpected(packet);
    expectId(packet, expectedId);
    stage_ = Stage::Data;
  }

  // A sender that ends where a block should come has still ended: the
  // transfer is checked as a whole.
  void checkData(const Packet& packet) {
    if (packet.commandId != CMD_DATA) {
      unexpected(packet);
      if (packet.commandId == CMD_END) finish(packet);
      return;
    }
    expectId(packet, transferId());
    takeBlock(packet);
  }

  // Only a short block is the last: a full one is followed by another.
  void checkContinueOrEnd(const Packet& packet) {
    // lastBlockShort_ decides which packet is due: the continue after a full block, the end after
    // any other. The wrong one of the two is reported and still obeyed, while a third kind leaves
    // the stage where it is.
    if (packet.commandId == CMD_CONTINUE) {
      if (lastBlockShort_)
        violation("continue packet after a block of " + std::to_string(lastBlockSize_) +
                  " bytes, which should have been the last");
      expectId(packet, profile_ && profile_->continueUsesTransferId ? transferId() : requestId_);
      stage_ = Stage::ContinueAck;
    } else if (packet.commandId == CMD_END) {
      if (!lastBlockShort_)
        violation(
            "end-of-transmission packet after a full block: an empty last block "
            "should follow");
      finish(packet);
    } else {
      unexpected(packet);
    }
  }

  // Takes the announcement apart: three size bytes, a fourth that must be 0, the type, the length
  // of the name and the name. profile_ stays null when there are fewer than 6 bytes or the type is
  // unknown; the later checks then use the application's block size and the plain request ID.
  void checkRequest(const Packet& packet) {
    expectId(packet, requestId_);
    report_.requested = true;
    report_.requestId = requestId_;
    const auto& data = packet.data;
    if (data.size() < REQUEST_DATA_FIXED) {
      violation("send request with " + std::to_string(data.size()) +
                " bytes of data, fewer than 6");
      return;
    }
    // Low byte first: 0x10 0x27 0x00 announces 10000 bytes. The fourth byte is left out of the
    // number, which can therefore reach 16777215 at most.
    report_.announcedSize = static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16);
    if (data[3] != 0) violation("send request whose fourth size byte is " + hex2(data[3]));
    report_.type = data[4];
    std::size_t nameLength = data[5];
    if (data.size() != REQUEST_DATA_FIXED + nameLength)
      violation("send request with a name length of " + std::to_string(nameLength) + " but " +
                std::to_string(data.size()) + " bytes of data");
    // Bounded by the data as well as by the stated length: a name length of 20 with 8 characters
    // present takes the 8.
    for (std::size_t k = REQUEST_DATA_FIXED; k < data.size() && k < REQUEST_DATA_FIXED + nameLength;
         ++k)
      report_.name.push_back(static_cast<char>(data[k]));
    // Comes before the type is looked up, so that a request of unknown type reaches the tally too.
    tallyRequest();
    profile_ = profileFor(report_.type);
    if (profile_ == nullptr) {
      violation("send request of unknown type " + hex2(report_.type));
      return;
    }
    if (readyChecks_ != profile_->readyChecks)
      violation(std::to_string(readyChecks_) + " ready checks before the send request of " +
                profile_->withArticle + " instead of " + std::to_string(profile_->readyChecks));
    if (profile_->type == TYPE_SYSTEM_IMAGE && nameLength != 0)
      violation("system image announced with a name");
  }

  void takeBlock(const Packet& packet) {
    ++report_.blocks;
    lastBlockSize_ = packet.data.size();
    std::uint32_t fullBlock = profile_ ? profile_->fullBlock : APPLICATION_FULL_BLOCK;
    if (lastBlockSize_ > fullBlock)
      violation("block " + std::to_string(report_.blocks) + " of " +
                std::to_string(lastBlockSize_) + " bytes, more than " + std::to_string(fullBlock));
    // A block of exactly the full size promises another. An application of 70000 bytes comes as
    // 65536 and 4464; one of 131072 bytes comes as two full blocks and an empty one, which counts
    // as short and so ends it.
    lastBlockShort_ = lastBlockSize_ != fullBlock;
    report_.bytes += lastBlockSize_;
    // The block is in report_.bytes by now, so nothing is arriving; adding its size again would
    // count it twice.
    tallyBytes(0);
    // After one failed write nothing more is written, though the transfer goes on and the bytes
    // are still counted. errno is copied at once, before another call can change it.
    if (save_ != nullptr && !report_.saveFailed && !packet.data.empty() &&
        std::fwrite(packet.data.data(), 1, packet.data.size(), save_) != packet.data.size()) {
      report_.saveFailed = true;
      report_.saveErrno = errno;
    }
    stage_ = Stage::Continue;
  }

  // The announced size has 24 bits, so a larger object agrees with it when its low 24 bits do:
  // 16777232 bytes match an announced 16. Otherwise too few bytes are a violation, while too many
  // are only a note.
  void finish(const Packet& packet) {
    expectId(packet, transferId());
    std::uint64_t announced = report_.announcedSize;
    if (report_.bytes != announced && (report_.bytes & 0xFFFFFF) != announced) {
      if (report_.bytes < announced)
        violation(std::to_string(report_.bytes) + " bytes received, fewer than the " +
                  std::to_string(announced) + " announced");
      else
        report_.notes.push_back(std::to_string(report_.bytes - announced) +
                                " bytes received beyond the " + std::to_string(announced) +
                                " announced");
    }
    stage_ = Stage::Ended;
  }

  DeviceSide side_;
  const DeviceOptions& options_;
  std::FILE* save_;
  TransferReport report_;
  // Declared after side_ and report_, which its constructor is handed, because members are built
  // in the order of their declaration.
  FaultPlayer faults_;
  const char* replyingTo_ = nullptr;
  Stage stage_ = Stage::FirstReady;
  int readyChecks_ = 0;
  // Holds until the second ready check names an ID; a request that comes straight after the first
  // is checked against this one.
  std::uint8_t requestId_ = REQUEST_ID_FIRST_FAMILY;
  const SenderProfile* profile_ = nullptr;
  std::size_t lastBlockSize_ = 0;
  bool lastBlockShort_ = false;
  ArrivalTally* tally_;
};

}  // namespace

// The Device lives for this one call and holds options by reference. Without save the blocks are
// checked and counted but written nowhere; without tally nothing is published during the transfer.
TransferReport runDevice(DeviceLines& lines, const DeviceOptions& options, std::FILE* save,
                         DeviceClock& clock, FaultNotice notice, ArrivalTally* tally) {
  return Device(lines, options, save, clock, notice, tally).run();
}

const char* objectNamed(std::uint8_t type) {
  const SenderProfile* profile = profileFor(type);
  return profile != nullptr ? profile->what : nullptr;
}

// Notes and violations are printed in the order they were found. A transfer that is not valid is
// called invalid when it reached its end packet, and incomplete when it broke off before.
void printReport(const TransferReport& report, const std::string& savedTo, std::FILE* out) {
  if (report.requested) {
    const SenderProfile* profile = profileFor(report.type);
    std::fprintf(out, "orvosim: %s (type %s) named \"%s\", %u bytes announced, request ID %s\n",
                 profile ? profile->what : "unknown object", hex2(report.type).c_str(),
                 report.name.c_str(), report.announcedSize, hex2(report.requestId).c_str());
  }
  std::fprintf(out, "orvosim: %u %s, %llu bytes received\n", report.blocks,
               report.blocks == 1 ? "block" : "blocks",
               static_cast<unsigned long long>(report.bytes));
  for (const auto& note : report.notes) std::fprintf(out, "orvosim: note: %s\n", note.c_str());
  for (const auto& violation : report.violations)
    std::fprintf(out, "orvosim: violation: %s\n", violation.c_str());
  if (!savedTo.empty()) std::fprintf(out, "orvosim: saved to %s\n", savedTo.c_str());
  if (report.valid()) {
    std::fprintf(out, "orvosim: transfer complete\n");
  } else {
    std::fprintf(out, "orvosim: transfer %s\n", report.ended ? "invalid" : "incomplete");
  }
}
