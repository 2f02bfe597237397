// The link driver and the packet layer fed status values from the device's
// side: a port whose status register reads the input, one byte a read.
//
// Input: a byte choosing the sender (bit 0: the application sender's
// profile), a byte giving the length of the object, the object, then the
// status values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "link/driver.h"
#include "packets/packet.h"
#include "protocol/protocol.h"
#include "senders/console.h"

namespace {

// The input has run out: what the device would say next is unknown.
struct StatusEnds {};

class FuzzPort : public PortBackend {
 public:
  FuzzPort(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void writeData(std::uint8_t value) override {
    if (value > 3) __builtin_trap();  // the data register only ever gets a drive
  }
  std::uint8_t readStatus() override {
    if (at_ >= size_) throw StatusEnds{};
    return data_[at_++];
  }
  Said noAnswerHint() const override { return {"the input ran out"}; }
  std::string describe() const override { return "a port that reads the fuzz input"; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::uint8_t Buffer1[APPLICATION_FULL_BLOCK / 2];
std::uint8_t Buffer2[APPLICATION_FULL_BLOCK / 2];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // What the consoles print is not what is tested; ORVO_FUZZ_SHOW=1 shows
  // it, to see what an input does.
  if (std::getenv("ORVO_FUZZ_SHOW") != nullptr) return 0;
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  bool application = data[0] & 1;
  std::size_t length = data[1];
  if (size < 2 + length) return 0;
  static std::uint8_t empty[1];
  std::FILE* InFile = length > 0 ? fmemopen(const_cast<std::uint8_t*>(data + 2), length, "rb")
                                 : fmemopen(empty, 1, "rb");
  if (InFile == nullptr) return 0;
  if (length == 0) std::fseek(InFile, 1, SEEK_SET);

  const std::uint8_t name[4] = {3, 'A', 'B', 'C'};
  const std::uint8_t noName[1] = {0};
  std::uint8_t requestId = application ? 0x08 : (data[0] & 0x02 ? 0x18 : 0x08);
  std::uint8_t transferId = requestId | TRANSFER_ID_BIT;
  Announcement announcement{application ? APPLICATION_READY_CHECKS : SYSTEM_IMAGE_READY_CHECKS,
                            requestId,
                            application ? requestId : transferId,
                            static_cast<std::uint32_t>(length),
                            application ? TYPE_APPLICATION : TYPE_SYSTEM_IMAGE,
                            application ? name : noName};
  std::int32_t halfSize = application ? APPLICATION_FULL_BLOCK / 2 : SYSTEM_IMAGE_FULL_BLOCK / 2;

  FuzzPort port(data + 2 + length, size - 2 - length);
  TraceConsole trace;
  ProgressConsole progress;
  ProgressConsole& console = application ? static_cast<ProgressConsole&>(trace) : progress;
  try {
    // The turn's hold reads the status register for a while, which would
    // spend the input on nothing.
    BitLink link(port, {5, 30}, TurnHold{0, 0, 0});
    link.release();
    announce(link, console, announcement);
    sendBlocks(link, console, InFile, Buffer1, Buffer2, halfSize, transferId,
               application ? requestId : transferId);
  } catch (const StatusEnds&) {
  } catch (const LinkTimeout&) {
  }
  std::fclose(InFile);
  return 0;
}
