// Everything the ppdev and direct-I/O backends ask of the operating system,
// in one place: device nodes (open, close, ioctl, stat), I/O-port access
// (ioperm, inb, outb) and the files in /proc that describe the ports.
//
// The programs get the definitions below, inline: the port accesses and the
// device calls pass straight through, so that a port access costs what the
// system call or the instruction costs and nothing more; only the reading
// of /proc files and directories is a loop of its own.  The tests build the
// same backend sources with ORVO_SIMULATED_PC,
// where these are only declared, and link a simulated PC that defines them
// (tests/simulated_pc.cpp).  Nothing of the simulation is in the programs.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace port_os {

#ifdef ORVO_SIMULATED_PC

int open(const char* path, int flags);
int close(int fd);
int ioctl(int fd, unsigned long request, void* argument);
int stat(const char* path, struct stat* info);
int ioperm(unsigned long from, unsigned long count, int on);
std::uint8_t inb(std::uint16_t port);
void outb(std::uint8_t value, std::uint16_t port);
// 0 with the whole file in text, else the errno of the failure.
int readTextFile(const std::string& path, std::string& text);
// 0 with the entries' names (without . and ..), else the errno.
int listDirectory(const std::string& path, std::vector<std::string>& names);

#else

}  // namespace port_os

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define ORVO_HAS_PORT_IO 1
#endif

namespace port_os {

inline int open(const char* path, int flags) { return ::open(path, flags); }
inline int close(int fd) { return ::close(fd); }
inline int ioctl(int fd, unsigned long request, void* argument) {
  return ::ioctl(fd, request, argument);
}
inline int stat(const char* path, struct stat* info) { return ::stat(path, info); }

#ifdef ORVO_HAS_PORT_IO
inline int ioperm(unsigned long from, unsigned long count, int on) {
  return ::ioperm(from, count, on);
}
inline std::uint8_t inb(std::uint16_t port) { return ::inb(port); }
inline void outb(std::uint8_t value, std::uint16_t port) { ::outb(value, port); }
#else
// No I/O-port instructions on this processor: ioperm fails as on a kernel
// without them, so the port accesses are never reached.
inline int ioperm(unsigned long, unsigned long, int) {
  errno = ENOSYS;
  return -1;
}
inline std::uint8_t inb(std::uint16_t) { return 0xFF; }
inline void outb(std::uint8_t, std::uint16_t) {}
#endif

inline int readTextFile(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  text.clear();
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      int failure = got < 0 ? errno : 0;
      ::close(fd);
      return failure;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

inline int listDirectory(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno;
  names.clear();
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return 0;
}

#endif

}  // namespace port_os
