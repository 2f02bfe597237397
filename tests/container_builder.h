// Containers for tests (container/writer.h), and the bytes of one from a
// point on.
#pragma once

#include <cstddef>
#include <vector>

#include "container/writer.h"

inline std::vector<unsigned char> tail(const std::vector<unsigned char>& bytes, std::size_t from) {
  return from >= bytes.size() ? std::vector<unsigned char>{}
                              : std::vector<unsigned char>(bytes.begin() + from, bytes.end());
}
