// Finding the payload of a container: a sequence of sections, each a
// 78-byte header followed by its payload, where a first section named
// "License" is stepped over.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int SECTION_HEADER_SIZE = 78;

// What locatePayload found of the header of the section in use.
enum class PayloadHeader {
  Complete,     // every byte of it was read
  Incomplete,   // the file ends before it does
  Unsteppable,  // the "License" payload length is too large to step over
};

// Reads the header of the section in use into AppName (the name length byte
// and 15 name bytes) and AppSize (its payload length), and leaves InFile at
// the first byte of that section's payload.  Only a Complete header gives
// values that all come from the file.
// Every move is relative to where InFile stands: callers open the file and
// call this at once.
PayloadHeader locatePayload(std::FILE* InFile, std::uint8_t AppName[16], std::int32_t& AppSize);
