// The guest's own look at a USB serial port, for the cases that need no
// bridge behind it.
//
//   vm_serial loop PORT FILE     sends FILE raw at 1,000,000 baud and reads
//                                its echo back at once, byte for byte;
//                                prints "sent N" each 4096 bytes
//   vm_serial low-latency PORT   asks the driver for low latency
//                                (TIOCSSERIAL, ASYNC_LOW_LATENCY) and prints
//                                the adapter's latency timer before and after
//
// Status 0 when it held, 1 when the echo differs, 2 when a call failed; the
// message names the call and its errno.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// An unplugged adapter fails a write with EIO or ENODEV and ends a read as
// a hang-up does; each says so, so that a case does not depend on which call
// came first.
const char* gone(int error) {
  return error == EIO || error == ENODEV ? ": the adapter is gone" : "";
}

int failed(const std::string& what) {
  int error = errno;
  std::printf("%s: %s (%s)%s\n", what.c_str(), std::strerror(error), strerrorname_np(error),
              gone(error));
  return 2;
}

// The flag as serial_struct's signed field holds it.
constexpr int kLowLatency = static_cast<int>(ASYNC_LOW_LATENCY);

int openPort(const char* path) { return open(path, O_RDWR | O_NOCTTY | O_CLOEXEC); }

std::string latencyTimer(const char* path) {
  std::string name = path;
  name = name.substr(name.rfind('/') + 1);
  std::ifstream in("/sys/class/tty/" + name + "/device/latency_timer");
  std::string value;
  if (!(in >> value)) return "unknown";
  return value + " ms";
}

int lowLatency(const char* path) {
  int port = openPort(path);
  if (port < 0) return failed(std::string("open ") + path);
  std::string before = latencyTimer(path);
  serial_struct settings{};
  if (ioctl(port, TIOCGSERIAL, &settings) != 0) return failed("TIOCGSERIAL");
  settings.flags |= kLowLatency;
  if (ioctl(port, TIOCSSERIAL, &settings) != 0) return failed("TIOCSSERIAL");
  serial_struct after{};
  if (ioctl(port, TIOCGSERIAL, &after) != 0) return failed("TIOCGSERIAL");
  bool kept = (after.flags & kLowLatency) != 0;
  std::printf("low latency %s; latency timer %s before, %s after\n", kept ? "set" : "not kept",
              before.c_str(), latencyTimer(path).c_str());
  return kept ? 0 : 1;
}

int loop(const char* path, const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  int port = openPort(path);
  if (port < 0) return failed(std::string("open ") + path);
  // Never blocked in a write while the echo waits to be read.
  fcntl(port, F_SETFL, fcntl(port, F_GETFL) | O_NONBLOCK);
  termios settings{};
  if (tcgetattr(port, &settings) != 0) return failed("tcgetattr");
  cfmakeraw(&settings);
  cfsetspeed(&settings, B1000000);
  if (tcsetattr(port, TCSANOW, &settings) != 0) return failed("tcsetattr");
  tcflush(port, TCIOFLUSH);
  std::size_t sent = 0, back = 0;
  unsigned char buffer[4096];
  while (back < bytes.size()) {
    pollfd look{port, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    int ready = poll(&look, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failed("poll");
    if (ready == 0) {
      std::printf("no echo for 10 s: %zu bytes sent, %zu back\n", sent, back);
      return 1;
    }
    if ((look.revents & POLLOUT) != 0) {
      std::size_t chunk = std::min<std::size_t>(bytes.size() - sent, 512);
      ssize_t written = write(port, bytes.data() + sent, chunk);
      if (written < 0 && errno != EAGAIN && errno != EINTR) return failed("write");
      if (written > 0) {
        if ((sent + static_cast<std::size_t>(written)) / 4096 != sent / 4096)
          std::printf("sent %zu\n", (sent + static_cast<std::size_t>(written)) / 4096 * 4096);
        std::fflush(stdout);
        sent += static_cast<std::size_t>(written);
      }
    }
    if ((look.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t count = read(port, buffer, sizeof buffer);
      if (count < 0 && errno != EAGAIN && errno != EINTR) return failed("read");
      if (count == 0) {
        std::printf("read: end of file (hung up) after %zu bytes back%s\n", back, gone(EIO));
        return 2;
      }
      for (ssize_t i = 0; i < count; ++i, ++back)
        if (back >= bytes.size() || buffer[i] != bytes[back]) {
          std::printf("the echo differs at byte %zu\n", back);
          return 1;
        }
    }
  }
  std::printf("looped %zu bytes at 1000000 baud\n", back);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "loop") == 0) return loop(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "low-latency") == 0) return lowLatency(argv[2]);
  std::fprintf(stderr, "usage: vm_serial loop PORT FILE | vm_serial low-latency PORT\n");
  return 2;
}
