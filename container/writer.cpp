/*
 * Builds containers in memory: container has sectionHeader make the 78 bytes for each section in
 * turn, puts the payload behind them and the trailing bytes at the end. A header starts as a
 * pattern and is then overwritten where locatePayload looks, at offsets 16 to 31 and 74 to 77.
 * Section's overrides let a header disagree with its own name or payload.
 */
#include "container/writer.h"

#include "container/payload.h"

namespace {

constexpr std::size_t kNameLengthOffset = 16;
constexpr std::size_t kNameOffset = 17;
constexpr std::size_t kNameEnd = 32;
constexpr std::size_t kPayloadLengthOffset = 74;

}  // namespace

std::vector<unsigned char> sectionHeader(const Section& section) {
  std::vector<unsigned char> header(static_cast<std::size_t>(SECTION_HEADER_SIZE));
  for (std::size_t k = 0; k < header.size(); ++k) header[k] = static_cast<unsigned char>(0xA0 + k);
  header[kNameLengthOffset] = section.nameLength >= 0
                                  ? static_cast<unsigned char>(section.nameLength)
                                  : static_cast<unsigned char>(section.name.size());
  for (std::size_t k = kNameOffset; k < kNameEnd; ++k) header[k] = 0;
  for (std::size_t k = 0; k < section.name.size() && kNameOffset + k < kNameEnd; ++k)
    header[kNameOffset + k] = static_cast<unsigned char>(section.name[k]);
  // With zeroAfterName false, "License" gets its '!' at offset 24, where locatePayload wants a
  // zero before it steps over the section. A 15-character name ends at offset 31 and leaves no
  // room for one.
  if (!section.zeroAfterName && kNameOffset + section.name.size() < kNameEnd)
    header[kNameOffset + section.name.size()] = '!';
  auto length = section.declared >= 0 ? static_cast<std::uint32_t>(section.declared)
                                      : static_cast<std::uint32_t>(section.payload.size());
  for (unsigned k = 0; k < 4; ++k)
    header[kPayloadLengthOffset + k] = static_cast<unsigned char>(length >> (8 * k));
  return header;
}

std::vector<unsigned char> container(const std::vector<Section>& sections,
                                     const std::vector<unsigned char>& trailing) {
  std::vector<unsigned char> bytes;
  for (const auto& section : sections) {
    auto header = sectionHeader(section);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), section.payload.begin(), section.payload.end());
  }
  bytes.insert(bytes.end(), trailing.begin(), trailing.end());
  return bytes;
}
