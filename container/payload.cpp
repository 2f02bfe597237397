#include "container/payload.h"

#include <cstring>

namespace {

constexpr long kBeforeName = 16;
constexpr long kAfterName = 42;

// Reads count bytes; true when all of them were there.  Bytes that are not
// in the file keep what they held.
bool readFully(std::FILE* InFile, std::uint8_t* into, std::size_t count) {
  return std::fread(into, 1, count, InFile) == count;
}

// A length byte that is not in the file keeps what it held.
bool readLength(std::FILE* InFile, std::int32_t& length) {
  auto held = static_cast<std::uint32_t>(length);
  std::uint8_t bytes[4] = {static_cast<std::uint8_t>(held), static_cast<std::uint8_t>(held >> 8),
                           static_cast<std::uint8_t>(held >> 16),
                           static_cast<std::uint8_t>(held >> 24)};
  bool complete = readFully(InFile, bytes, sizeof bytes);
  length = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
      static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24);
  return complete;
}

bool isLicenseSection(const std::uint8_t AppName[16]) {
  return std::memcmp(AppName + 1, "License", 8) == 0;  // the zero byte after it included
}

}  // namespace

PayloadHeader locatePayload(std::FILE* InFile, std::uint8_t AppName[16], std::int32_t& AppSize) {
  std::memset(AppName, 0, 16);
  AppSize = 0;
  bool complete = std::fseek(InFile, kBeforeName, SEEK_CUR) == 0;
  complete = readFully(InFile, AppName, 16) && complete;
  if (isLicenseSection(AppName)) {
    complete = std::fseek(InFile, kAfterName, SEEK_CUR) == 0 && complete;
    complete = readLength(InFile, AppSize) && complete;
    // The step over the payload and the next header's first bytes must be a
    // forward step that a 32-bit position can make.
    auto licenseLength = static_cast<std::uint32_t>(AppSize);
    if (licenseLength > INT32_MAX - kBeforeName) return PayloadHeader::Unsteppable;
    complete = std::fseek(InFile, static_cast<long>(licenseLength) + kBeforeName, SEEK_CUR) == 0 &&
               complete;
    complete = readFully(InFile, AppName, 16) && complete;
  }
  complete = std::fseek(InFile, kAfterName, SEEK_CUR) == 0 && complete;
  complete = readLength(InFile, AppSize) && complete;
  return complete ? PayloadHeader::Complete : PayloadHeader::Incomplete;
}
