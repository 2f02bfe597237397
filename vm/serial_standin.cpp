// What stands behind the guest's USB serial adapter where the bridge is not
// needed: a pseudo-terminal that QEMU's chardev opens (-chardev
// serial,path=...), so that the rate the guest sets reaches it as the rate of
// a terminal, as it would reach a real board's UART.
//
//   vm_serial_standin echo|silent SAVED REPORT
//
// It prints "pty PATH" once the terminal is there.  It saves every byte it
// receives to SAVED and, with echo, sends each back.  On SIGTERM or SIGINT it
// writes REPORT: the bytes it received and sent, and each rate the terminal
// was set to while bytes came, in the order seen.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/files.h"

namespace {

volatile sig_atomic_t endAsked = 0;
void onEnd(int) { endAsked = 1; }

long rateOf(speed_t speed) {
  struct Known {
    speed_t code;
    long rate;
  };
  static const Known known[] = {
      {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},
      {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
      {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
      {B1500000, 1500000}, {B2000000, 2000000}, {B3000000, 3000000}, {B4000000, 4000000}};
  for (const auto& each : known)
    if (each.code == speed) return each.rate;
  return -1;
}

int fail(const char* what) {
  std::fprintf(stderr, "vm_serial_standin: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "echo") != 0 && std::strcmp(argv[1], "silent") != 0)) {
    std::fprintf(stderr, "usage: vm_serial_standin echo|silent SAVED REPORT\n");
    return 2;
  }
  bool echo = std::strcmp(argv[1], "echo") == 0;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return fail("posix_openpt");
  const char* slavePath = ptsname(master);
  if (slavePath == nullptr) return fail("ptsname");
  // Held open, never read: a master whose terminal no one holds reads as
  // hung up, before QEMU opens it and after it lets go.
  int slave = open(slavePath, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(slavePath);
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  int saved = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved < 0) return fail(argv[2]);

  struct sigaction action {};
  action.sa_handler = onEnd;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::printf("pty %s\n", slavePath);
  std::fflush(stdout);

  // The echo waits here rather than in a write: QEMU writes to the terminal
  // blocking its guest, so a stand-in blocked on a full terminal would never
  // read again, and QEMU would never get round to taking the echo.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  std::deque<unsigned char> pending;
  unsigned long received = 0, sent = 0;
  std::vector<long> rates;
  unsigned char buffer[4096];
  while (endAsked == 0) {
    pollfd look{master, static_cast<short>(POLLIN | (pending.empty() ? 0 : POLLOUT)), 0};
    int ready = poll(&look, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail("poll");
    if (ready == 0) continue;
    if ((look.revents & POLLOUT) != 0) {
      std::size_t chunk = std::min(pending.size(), sizeof buffer);
      std::copy_n(pending.begin(), chunk, buffer);
      ssize_t written = write(master, buffer, chunk);
      if (written < 0 && errno != EAGAIN && errno != EINTR) return fail("write");
      if (written > 0) {
        pending.erase(pending.begin(), pending.begin() + written);
        sent += static_cast<unsigned long>(written);
      }
    }
    if ((look.revents & POLLIN) == 0) continue;
    ssize_t count = read(master, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EIO)) continue;
    if (count <= 0) break;
    termios now{};
    if (tcgetattr(master, &now) == 0) {
      long rate = rateOf(cfgetospeed(&now));
      if (rates.empty() || rates.back() != rate) rates.push_back(rate);
    }
    auto size = static_cast<std::size_t>(count);
    received += size;
    // Saved before it is echoed: once the guest has its echo, the host may
    // read what was saved.
    if (!writeAll(saved, buffer, size)) return fail(argv[2]);
    if (echo) pending.insert(pending.end(), buffer, buffer + size);
  }
  std::FILE* report = std::fopen(argv[3], "w");
  if (report == nullptr) return fail(argv[3]);
  std::fprintf(report, "stand-in: %lu bytes received, %lu sent\nrates seen:", received, sent);
  for (long rate : rates) std::fprintf(report, " %ld", rate);
  std::fprintf(report, "%s\n", rates.empty() ? " none" : "");
  std::fclose(report);
  close(slave);
  return 0;
}
