// Writing containers: sections of a 78-byte header and a payload, as
// locatePayload reads them.  The tests, the fuzz seeds, the demo and the
// kernel tests all make their containers here (the last two through
// make_container, tools/make_container.cpp).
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

// The section's header.  Bytes that nothing reads hold a pattern, to show
// that they are not looked at.
std::vector<unsigned char> sectionHeader(const Section& section);

// The sections in order, each its header and its payload, then `trailing`.
std::vector<unsigned char> container(const std::vector<Section>& sections,
                                     const std::vector<unsigned char>& trailing = {});
