// The guest's own look at a USB serial port, for the cases that need no
// bridge behind it.
//
//   vm_serial loop PORT FILE     sends FILE raw at 1,000,000 baud and reads
//                                its echo back at once, byte for byte;
//                                prints "sent N" each 4096 bytes
//   vm_serial low-latency PORT   asks the driver for low latency
//                                (TIOCSSERIAL, ASYNC_LOW_LATENCY) and prints
//                                the adapter's latency timer before and after
//   vm_serial hello PORT         sends the bridge a 0 and a version request
//                                (docs/bridge.md) and prints its hello, or
//                                that none came within 3 s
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

// Raw at the bridge's rate, without blocking.
bool setRaw(int port) {
  fcntl(port, F_SETFL, fcntl(port, F_GETFL) | O_NONBLOCK);
  termios settings{};
  if (tcgetattr(port, &settings) != 0) return false;
  cfmakeraw(&settings);
  cfsetspeed(&settings, B1000000);
  if (tcsetattr(port, TCSANOW, &settings) != 0) return false;
  tcflush(port, TCIOFLUSH);
  return true;
}

// A frame as docs/bridge.md has it: the body and its CRC-16 (0x8408
// reflected, from 0xFFFF, low byte first), each run up to a 0 sent as its
// length plus 1, then the delimiter.
std::vector<unsigned char> frame(std::vector<unsigned char> body) {
  unsigned check = 0xFFFF;
  for (unsigned char byte : body) {
    check ^= byte;
    for (int bit = 0; bit < 8; ++bit) check = (check & 1) != 0 ? (check >> 1) ^ 0x8408 : check >> 1;
  }
  body.push_back(static_cast<unsigned char>(check & 0xFF));
  body.push_back(static_cast<unsigned char>(check >> 8));
  body.push_back(0);
  std::vector<unsigned char> out;
  std::size_t start = 0;
  for (std::size_t k = 0; k < body.size(); ++k)
    if (body[k] == 0) {
      out.push_back(static_cast<unsigned char>(k - start + 1));
      out.insert(out.end(), body.begin() + static_cast<long>(start),
                 body.begin() + static_cast<long>(k));
      start = k + 1;
    }
  out.push_back(0);
  return out;
}

std::vector<unsigned char> unstuffed(const std::vector<unsigned char>& encoded) {
  std::vector<unsigned char> body;
  for (std::size_t k = 0; k < encoded.size();) {
    std::size_t run = encoded[k++];
    if (run == 0) break;
    for (std::size_t n = 1; n < run && k < encoded.size(); ++n) body.push_back(encoded[k++]);
    if (run < 0xFF && k < encoded.size()) body.push_back(0);
  }
  return body;
}

int hello(const char* path) {
  int port = openPort(path);
  if (port < 0) return failed(std::string("open ") + path);
  if (!setRaw(port)) return failed("tcsetattr");
  std::vector<unsigned char> ask = frame({'V', 0});
  ask.insert(ask.begin(), 0);
  if (write(port, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size()))
    return failed("write");
  std::vector<unsigned char> pending;
  for (;;) {
    pollfd look{port, POLLIN, 0};
    int ready = poll(&look, 1, 3000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return failed("poll");
    if (ready == 0) {
      std::printf("no hello within 3 s\n");
      return 1;
    }
    unsigned char byte = 0;
    ssize_t count = read(port, &byte, 1);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (count < 0) return failed("read");
    if (count == 0) {
      std::printf("read: end of file (hung up)%s\n", gone(EIO));
      return 2;
    }
    if (byte != 0) {
      pending.push_back(byte);
      continue;
    }
    std::vector<unsigned char> body = unstuffed(pending);
    pending.clear();
    if (body.size() == 15 && body[0] == 'H' && std::memcmp(body.data() + 2, "ORVB", 4) == 0) {
      std::printf("hello: protocol %u, firmware %u.%u, buffer %u bytes\n", body[6], body[7],
                  body[8], body[9] | body[10] << 8);
      return 0;
    }
  }
}

int loop(const char* path, const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  int port = openPort(path);
  if (port < 0) return failed(std::string("open ") + path);
  // Never blocked in a write while the echo waits to be read.
  if (!setRaw(port)) return failed("tcsetattr");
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
  if (argc == 3 && std::strcmp(argv[1], "hello") == 0) return hello(argv[2]);
  std::fprintf(stderr,
               "usage: vm_serial loop PORT FILE | vm_serial low-latency PORT | vm_serial hello "
               "PORT\n");
  return 2;
}
