// locatePayload on a container held in memory: any bytes, any length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "container/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // fmemopen refuses a buffer of 0 bytes: an empty container is one byte
  // that the stream does not show.
  static std::uint8_t empty[1];
  void* bytes = size > 0 ? const_cast<std::uint8_t*>(data) : empty;
  std::FILE* InFile = fmemopen(bytes, size > 0 ? size : 1, "rb");
  if (InFile == nullptr) return 0;
  if (size == 0) std::fseek(InFile, 1, SEEK_SET);
  std::uint8_t AppName[16] = {};
  std::int32_t AppSize = 0;
  PayloadHeader header = locatePayload(InFile, AppName, AppSize);
  long position = std::ftell(InFile);
  // A complete header leaves the stream at a payload inside or at the end
  // of the container.
  if (header == PayloadHeader::Complete &&
      (position < SECTION_HEADER_SIZE || static_cast<std::size_t>(position) > size))
    std::abort();
  std::fclose(InFile);
  return 0;
}
