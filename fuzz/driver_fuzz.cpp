// The link driver and the packet layer fed status values from the device's
// side: a port whose status register reads the input, one byte a read.
//
// Input: a byte of options choosing the sender (fuzz/sender_plan.h), a
// byte giving the length of the object, the object, then the status values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/sender_plan.h"
#include "link/driver.h"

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
  std::size_t length = data[1];
  if (size < 2 + length) return 0;
  FuzzPort port(data + 2 + length, size - 2 - length);
  try {
    BitLink link(port, fuzz::kTimeouts, fuzz::kNoHold);
    link.release();
    fuzz::sendObject(link, data[0], data + 2, length);
  } catch (const StatusEnds&) {
  } catch (const LinkTimeout&) {
  }
  return 0;
}
