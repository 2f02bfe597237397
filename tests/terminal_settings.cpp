/*
 * Gives a terminal's settings as one line of text, so that a test can compare two moments as
 * strings. Both entry points pass withSettings a step to run between two reads of the settings,
 * and a failure comes back as text in their place.
 */
#include "tests/terminal_settings.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::string asText(const termios2& mode) {
  char text[256];
  std::snprintf(text, sizeof text, "iflag %o oflag %o cflag %o lflag %o line %u speeds %u %u cc",
                mode.c_iflag, mode.c_oflag, mode.c_cflag, mode.c_lflag, mode.c_line, mode.c_ispeed,
                mode.c_ospeed);
  std::string out = text;
  for (cc_t each : mode.c_cc) {
    out += ' ';
    out += std::to_string(each);
  }
  return out;
}

// Runs change on the terminal's settings, then reads them again.
template <typename Change>
std::string withSettings(const std::string& path, Change change) {
  // O_NONBLOCK keeps the open from waiting for a carrier; O_NOCTTY keeps the terminal from
  // becoming the test's controlling one.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  termios2 mode{};
  std::string text;
  // The second read reports what the kernel took on, not what was asked. The error text is made
  // before close, which could change errno.
  if (ioctl(fd, TCGETS2, &mode) != 0 || !change(fd, mode) || ioctl(fd, TCGETS2, &mode) != 0)
    text = "cannot have the settings of " + path + ": " + std::strerror(errno);
  else
    text = asText(mode);
  close(fd);
  return text;
}

}  // namespace

std::string terminalSettings(const std::string& path) {
  return withSettings(path, [](int, termios2&) { return true; });
}

std::string makeUsersTerminal(const std::string& path) {
  return withSettings(path, [](int fd, termios2& mode) {
    mode.c_iflag = ICRNL | IXON;
    mode.c_oflag = OPOST | ONLCR;
    mode.c_lflag = ISIG | ICANON | IEXTEN;
    mode.c_cflag = B9600 | CS8 | CREAD | HUPCL;
    mode.c_ispeed = mode.c_ospeed = 9600;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &mode) == 0;
  });
}
