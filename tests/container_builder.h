// Builds containers for tests: sections of a 78-byte header and a payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Section {
  std::string name;
  std::vector<unsigned char> payload;
  int nameLength = -1;         // the byte at offset 16; -1: the name's length
  std::int64_t declared = -1;  // the payload length at offset 74; -1: the payload's
  bool zeroAfterName = true;   // the byte after the name's characters
};

inline std::vector<unsigned char> sectionHeader(const Section& section) {
  std::vector<unsigned char> header(78);
  // Bytes that nothing reads hold a pattern, to show they are not looked at.
  for (std::size_t k = 0; k < header.size(); ++k) header[k] = static_cast<unsigned char>(0xA0 + k);
  header[16] = static_cast<unsigned char>(section.nameLength >= 0 ? section.nameLength
                                                                  : section.name.size());
  for (std::size_t k = 17; k < 32; ++k) header[k] = 0;
  for (std::size_t k = 0; k < section.name.size() && 17 + k < 32; ++k)
    header[17 + k] = static_cast<unsigned char>(section.name[k]);
  if (!section.zeroAfterName && 17 + section.name.size() < 32)
    header[17 + section.name.size()] = '!';
  auto length =
      static_cast<std::uint32_t>(section.declared >= 0 ? section.declared : section.payload.size());
  for (int k = 0; k < 4; ++k) header[74 + k] = static_cast<unsigned char>(length >> (8 * k));
  return header;
}

inline std::vector<unsigned char> container(const std::vector<Section>& sections,
                                            const std::vector<unsigned char>& trailing = {}) {
  std::vector<unsigned char> bytes;
  for (const auto& section : sections) {
    auto header = sectionHeader(section);
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), section.payload.begin(), section.payload.end());
  }
  bytes.insert(bytes.end(), trailing.begin(), trailing.end());
  return bytes;
}

inline std::vector<unsigned char> tail(const std::vector<unsigned char>& bytes, std::size_t from) {
  return from >= bytes.size() ? std::vector<unsigned char>{}
                              : std::vector<unsigned char>(bytes.begin() + from, bytes.end());
}
