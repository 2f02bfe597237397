// Text put together in a fixed buffer with nothing a signal handler may not
// call: for the lines that an ending signal's handler writes.
#pragma once

#include <cstddef>
#include <cstdint>

// Appends to buffer, always ended by a NUL; what does not fit is cut.
struct FixedText {
  char* buffer;
  std::size_t capacity;
  std::size_t length = 0;

  void add(const char* text, std::size_t size) {
    for (std::size_t k = 0; k < size && text[k] != '\0' && length + 1 < capacity; ++k)
      buffer[length++] = text[k];
    if (capacity > 0) buffer[length] = '\0';
  }
  void add(const char* text) { add(text, static_cast<std::size_t>(-1)); }
  void add(std::uint64_t number) {
    char digits[24];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    char text[24];
    for (std::size_t k = 0; k < count; ++k) text[k] = digits[count - 1 - k];
    add(text, count);
  }
};
