// What the system says about its parallel ports: the ports the kernel's
// parport driver knows (/proc/sys/dev/parport) with their base addresses,
// their ppdev device nodes, and the I/O ranges of /proc/ioports.  The
// senders use it to choose a backend; a program that only looks at the
// ports can call it too.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/diagnosis.h"

// Where the kernel's parport driver lists its ports.
constexpr const char* kParportDir = "/proc/sys/dev/parport";

// ppdev device nodes are character devices of this major number; the minor
// number is the N of parportN.
constexpr unsigned kPpdevMajor = 99;

struct ParallelPort {
  int number = -1;   // the N of parportN
  std::string name;  // parportN
  std::string node;  // /dev/parportN
  bool baseKnown = false;
  std::uint16_t base = 0;
  int baseErrno = 0;  // why the base is unknown, when it is
};

// The ports in /proc/sys/dev/parport, by number; empty when the parport
// driver is not loaded.
std::vector<ParallelPort> listParallelPorts();

// The base address of parportN, from its base-addr file.  0, or the errno
// of the failure (EINVAL for a file that holds no address).
int readPortBase(int number, std::uint16_t& base);
// A base-addr file holds the base and the ECP base in decimal, tab apart.
bool parseBaseAddr(const std::string& text, std::uint16_t& base);

// The ppdev node of the port with this base address; empty when the kernel
// knows no such port.
std::string ppdevNodeFor(std::uint16_t base);

// Whether info is that of a ppdev device node.
bool isPpdevNode(const struct stat& info);
// What a file is, for messages: "a directory", "the character device 1:3"...
std::string describeFileType(const struct stat& info);

// A port text that names a device node rather than an address.
bool isPortPath(const char* text);
// The ppdev node at path and its port's base address.  False, with the
// reason and its remedy in error, for a path that is not a ppdev node or
// whose base address cannot be read.
bool resolvePortDevice(const std::string& path, std::uint16_t& base, Diagnosis& error);

// One line of /proc/ioports.
struct IoRange {
  unsigned first = 0;
  unsigned last = 0;
  std::string name;
  int depth = 0;     // nesting, two spaces a level
  bool leaf = true;  // no range nested in it: a device, not a bus window
};
std::vector<IoRange> parseIoports(const std::string& text);
// The text of /proc/ioports: 0, or the errno of the failure.
int readIoports(std::string& text);

// The guard on direct I/O, given the text of /proc/ioports: true when base
// is the base address of a parallel port it lists (the lowest address of
// that port's ranges), or, when it lists none, one of the three legacy bases
// with no other device in its registers.  False with the reason in why.
bool directIoAllowed(const std::string& ioports, std::uint16_t base, std::string& why);
