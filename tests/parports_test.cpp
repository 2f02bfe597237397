// What the system says about its parallel ports, read as the kernel writes
// it, and the guard that keeps direct I/O off addresses where no parallel
// port sits.
#include "link/parports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/process.h"
#include "tests/simulated_pc.h"

using ::testing::HasSubstr;

namespace {

// The number is decimal and has to fit 16 bits: 888 is 0x378, while 70000 is refused. It must also
// run up to white space or the end of the text, so "0x378" is not taken as 0. What follows the
// first number may be missing altogether.
TEST(BaseAddr, ReadsTheFirstOfTheTwoNumbers) {
  struct Case {
    const char* text;
    bool read;
    std::uint16_t base;
  };
  const Case cases[] = {
      {"888\t1912\n", true, 0x378},
      {"53264\t0\n", true, 0xD010},
      {"632\n", true, 0x278},
      {"956", true, 0x3BC},
      {"", false, 0},
      {"\n", false, 0},
      {"0x378\t0\n", false, 0},
      {"70000\t0\n", false, 0},
      {"-1\t0\n", false, 0},
  };
  for (const Case& c : cases) {
    std::uint16_t base = 0;
    EXPECT_EQ(parseBaseAddr(c.text, base), c.read) << c.text;
    // The base is looked at only after a successful read; what a refused text leaves in it is not
    // laid down here.
    if (c.read) {
      EXPECT_EQ(base, c.base) << c.text;
    }
  }
}

// Two spaces of indentation make one level, and a range is a leaf when no deeper range follows
// directly under it. So the bus at d000 and the card at 0000:03:00.0 are not leaves, but parport1
// inside them is, at depth 2. The line that is no range is dropped, which leaves six.
TEST(Ioports, NestingTellsDevicesFromBusWindows) {
  auto ranges = parseIoports(
      "0000-0cf7 : PCI Bus 0000:00\n"
      "  0378-037a : parport0\n"
      "0cf8-0cff : PCI conf1\n"
      "d000-dfff : PCI Bus 0000:03\n"
      "  d000-d007 : 0000:03:00.0\n"
      "    d000-d002 : parport1\n"
      "garbage line\n");
  ASSERT_EQ(ranges.size(), 6u);
  EXPECT_EQ(ranges[1].first, 0x378u);
  EXPECT_EQ(ranges[1].last, 0x37Au);
  EXPECT_EQ(ranges[1].name, "parport0");
  EXPECT_EQ(ranges[5].depth, 2);
  const bool leaves[] = {false, true, true, false, false, true};
  for (std::size_t k = 0; k < ranges.size(); ++k) EXPECT_EQ(ranges[k].leaf, leaves[k]) << k;
}

// With ports listed, only their exact bases pass. With none listed, one of the three legacy bases
// passes if no other device overlaps its three registers.
TEST(DirectIoGuard, OnlyAListedPortBaseOrAFreeLegacyBase) {
  const std::string onePort = simulated_pc::ioportsFor({{0, 0x378}});
  const std::string cardPort = simulated_pc::ioportsFor({{0, 0x378}, {1, 0xD010}});
  const std::string noPort = simulated_pc::ioportsFor({});
  const std::string otherDevice = noPort + "  0378-037f : some other device\n";
  // Beside the three registers of a port at 0x378, and on their first and
  // last.
  const std::string justAfter = noPort + "  037b-037f : some other device\n";
  // Ranges include both ends. Base 0x378 covers 0x378 to 0x37a, so a device starting at 0x37a
  // collides and one starting at 0x37b does not.
  const std::string onTheLast = noPort + "  037a-037f : some other device\n";
  const std::string justBefore = noPort + "  0370-0377 : some other device\n";
  const std::string onTheFirst = noPort + "  0370-0378 : some other device\n";
  // A listing whose addresses all read as zero, as the kernel shows it to ordinary users, tells
  // nothing about where the ports are. It is refused even for a legacy base, unlike a listing
  // without ports.
  const std::string hidden =
      "0000-0000 : PCI Bus 0000:00\n  0000-0000 : parport0\n  0000-0000 : parport0\n";
  struct Case {
    // A reference is enough even for the case given as "": brace initialisation of an aggregate
    // keeps that temporary alive as long as the array.
    const std::string& ioports;
    std::uint16_t base;
    bool allowed;
    const char* says;
  };
  const Case cases[] = {
      {onePort, 0x378, true, ""},
      {cardPort, 0xD010, true, ""},
      // Inside a port's registers, or the start of its EPP or ECP ranges.
      {onePort, 0x379, false, "lists 0x378 (parport0)"},
      {onePort, 0x37B, false, "not the base address"},
      {onePort, 0x778, false, "not the base address"},
      // A legacy base is not a port when the ports listed are elsewhere.
      {onePort, 0x278, false, "not the base address"},
      {cardPort, 0x3BC, false, "0x378 (parport0), 0xd010 (parport1)"},
      // No port listed: the driver may not be loaded; the legacy bases only.
      {noPort, 0x378, true, ""},
      {noPort, 0x278, true, ""},
      {noPort, 0x3BC, true, ""},
      {noPort, 0x1234, false, "only 0x378, 0x278 and 0x3bc"},
      {noPort, 0x3F8, false, "only 0x378, 0x278 and 0x3bc"},
      {"", 0x378, true, ""},
      {otherDevice, 0x378, false, "lists some other device at 0x378-0x37f"},
      {justAfter, 0x378, true, ""},
      {onTheLast, 0x378, false, "lists some other device at 0x37a-0x37f"},
      {justBefore, 0x378, true, ""},
      {onTheFirst, 0x378, false, "lists some other device at 0x370-0x378"},
      {hidden, 0x378, false, "only to root"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(directIoAllowed(c.ioports, c.base, why), c.allowed) << std::hex << c.base << "\n"
                                                                  << c.ioports;
    // Each string contains the empty one, so the allowed cases put no condition on the text.
    EXPECT_THAT(why, HasSubstr(c.says));
  }
}

// The ports are configured out of order, 1 before 0, to show that the list is sorted by number.
// Port 2, whose last field is false, is left out of the list, and so its base leads to no node.
TEST(ParallelPorts, ListedByNumberWithTheirBases) {
  simulated_pc::Config config;
  config.ports = {{1, 0xD010}, {0, 0x378}, {2, 0x278, true, false}};
  simulated_pc::configure(config);
  auto ports = listParallelPorts();
  ASSERT_EQ(ports.size(), 2u) << "the \"default\" entry and unlisted ports are not ports";
  EXPECT_EQ(ports[0].name, "parport0");
  EXPECT_EQ(ports[0].node, "/dev/parport0");
  EXPECT_TRUE(ports[0].baseKnown);
  EXPECT_EQ(ports[0].base, 0x378);
  EXPECT_EQ(ports[1].base, 0xD010);
  EXPECT_EQ(ppdevNodeFor(0xD010), "/dev/parport1");
  EXPECT_EQ(ppdevNodeFor(0x278), "");

  // A new configuration replaces the earlier one, so no port of the first half may still be
  // listed.
  simulated_pc::configure({});
  EXPECT_TRUE(listParallelPorts().empty());
}

// Each way a path can fail has its own text: no such node, a port whose base cannot be read,
// another character device, a regular file, a directory. The regular file appears twice because
// two parts of its one message are checked.
TEST(PortDevice, ANodeGivesItsPortsBase) {
  simulated_pc::Config config;
  config.ports = {{0, 0x378}, {1, 0xD010}, {2, 0x278, true, false}};
  simulated_pc::configure(config);
  TempDir dir;
  writeFile(dir.path("file"), {1, 2, 3});
  struct Case {
    // Held as a string, not a pointer, because dir.path() makes its paths at run time.
    std::string path;
    bool resolved;
    std::uint16_t base;
    const char* says;
  };
  const Case cases[] = {
      {"/dev/parport0", true, 0x378, ""},
      {"/dev/parport1", true, 0xD010, ""},
      {"/dev/parport7", false, 0, "does not exist"},
      {"/dev/parport2", false, 0, "cannot read the base address of /dev/parport2"},
      {"/dev/null", false, 0, "the character device 1:3, not a parallel port"},
      {dir.path("file"), false, 0, "a regular file, not a parallel port"},
      // A wire given as the port: what reaches it is ORVO_LINK.
      {dir.path("file"), false, 0, "; for a wire made by orvosim, set ORVO_LINK="},
      {dir.path(""), false, 0, "a directory, not a parallel port"},
  };
  for (const Case& c : cases) {
    std::uint16_t base = 0;
    std::string error;
    EXPECT_EQ(resolvePortDevice(c.path, base, error), c.resolved) << c.path;
    if (c.resolved) {
      EXPECT_EQ(base, c.base) << c.path;
    }
    EXPECT_THAT(error, HasSubstr(c.says));
  }
  // Tells a path from a base address given as a number. A null pointer is accepted and counts as
  // no path.
  EXPECT_TRUE(isPortPath("/dev/parport0"));
  EXPECT_TRUE(isPortPath("./parport0"));
  EXPECT_FALSE(isPortPath("0x378"));
  EXPECT_FALSE(isPortPath(nullptr));
}

}  // namespace
