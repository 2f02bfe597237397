/*
 * Formats a message on the stack, or in a string sized by the first pass when it is too long, then
 * lays it out in a fixed buffer or, failing that, a string.
 */
#include "common/say.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/wrap.h"

namespace {

// Most messages fit here, so that one said when memory has run out needs
// none.
constexpr std::size_t kShortMessage = 8192;

void writeLaidOut(const char* text, std::size_t length) {
  char rows[2 * kShortMessage];
  if (length < kShortMessage && layOutMessage({text, length}, rows, sizeof rows) > 0) {
    std::fputs(rows, stderr);
    return;
  }
  std::fputs(laidOutMessage({text, length}).c_str(), stderr);
}

}  // namespace

void sayOnStderr(const char* format, ...) {
  int saved = errno;
  char text[kShortMessage];
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The first vsnprintf uses args up, so a second pass needs its own copy.
  va_copy(again, args);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof text) {
    writeLaidOut(text, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    // A length of 8192 already comes here, since the terminating zero needs a byte too.
    std::string longer(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(longer.data(), longer.size(), format, again);
    writeLaidOut(longer.c_str(), static_cast<std::size_t>(length));
  }
  va_end(again);
  errno = saved;
}
