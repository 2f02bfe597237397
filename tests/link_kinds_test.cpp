#include "link/link_kinds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "link/bridge_link.h"
#include "link/port_text.h"
#include "tests/process.h"
#include "tests/simulated_pc.h"

namespace {

using ::testing::HasSubstr;

// The senders read a port text as the C library reads a number; the probe
// takes the same syntax only whole and within 16 bits.
TEST(PortText, TheStrictRuleTakesOnlyAWholeAddress) {
  struct Case {
    const char* text;
    int senders;  // the address the senders read
    int strict;   // -1: refused
  };
  const Case cases[] = {
      {"0x378", 0x378, 0x378},
      {"632", 632, 632},
      {"01170", 0x278, 0x278},
      {"0XfFfF", 0xFFFF, 0xFFFF},
      {"0x10000", 0, -1},
      {"65536", 0, -1},
      {"garbage", 0, -1},
      {"0x", 0, -1},
      {"0x1g", 1, -1},
      {"09", 0, -1},
      {" 0x378", 0x378, -1},
      {"+632", 632, -1},
      {"-1", 0xFFFF, -1},
      {"", 0, -1},
      {"99999999999", 0xFFFF, -1},
      {"0", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*portAddress(c.text, PortTextRule::AsTheSendersRead), c.senders) << c.text;
    auto strict = portAddress(c.text, PortTextRule::Strict);
    EXPECT_EQ(strict ? *strict : -1, c.strict) << c.text;
  }
}

// The first kind that takes a text is the one it names, and the choice is
// what the port line and the probe show.
TEST(LinkKinds, TheChoiceNamesTheKindAndTheAddressOfThePortLine) {
  simulated_pc::Config config;
  config.ports = {{0, 0x278}};
  simulated_pc::configure(config);
  LinkSettings named;
  named.namedLink = "/tmp/some-wire";
  struct Case {
    const char* text;
    const LinkSettings settings;
    const char* kind;
    std::uint16_t base;
    const char* shown;
  };
  const Case cases[] = {
      {nullptr, {}, "an address", DEFAULT_PORT, "0x378"},
      {"0x3bc", {}, "an address", 0x3BC, "0x3bc"},
      {"/dev/parport0", {}, "a ppdev device", 0x278, "/dev/parport0 at 0x278"},
      {"0x3bc", named, "the link ORVO_LINK names", 0x3BC, "/tmp/some-wire"},
      {"/dev/parport0", named, "the link ORVO_LINK names", 0x278, "/tmp/some-wire"},
      // A device that is no port reads as the number its text holds.
      {"/dev/parport7", named, "the link ORVO_LINK names", 0, "/tmp/some-wire"},
      // A terminal device is a bridge, not a ppdev device that does not
      // exist; its port line shows the default address.
      {"/dev/ttyUSB0", {}, "a bridge on a serial port", DEFAULT_PORT, "/dev/ttyUSB0"},
      {"/dev/ttyACM0", {}, "a bridge on a serial port", DEFAULT_PORT, "/dev/ttyACM0"},
      {"/dev/serial/by-id/usb-board-if00",
       {},
       "a bridge on a serial port",
       DEFAULT_PORT,
       "/dev/serial/by-id/usb-board-if00"},
      {"/dev/ttyUSB0", named, "the link ORVO_LINK names", 0, "/tmp/some-wire"},
  };
  for (const Case& c : cases) {
    Diagnosis error;
    auto choice = selectPort(c.text, c.settings, error);
    ASSERT_TRUE(choice) << error.line();
    EXPECT_STREQ(choice->kind->what, c.kind) << (c.text ? c.text : "(none)");
    EXPECT_EQ(choice->base, c.base) << (c.text ? c.text : "(none)");
    EXPECT_EQ(choice->named, c.shown);
    EXPECT_EQ(OUT_PORT, c.base);
    EXPECT_EQ(IN_PORT, c.base + 1);
  }
  Diagnosis error;
  EXPECT_FALSE(selectPort("/dev/parport7", {}, error));
  EXPECT_THAT(error.line(), HasSubstr("the port /dev/parport7 does not exist"));
  simulated_pc::configure({});
}

// A link names what it points to: a terminal's, even once the terminal is
// gone (a board unplugged), is the bridge's; a link to anything else is not.
TEST(LinkKinds, ALinkToATerminalIsABridgeEvenWhenTheTerminalIsGone) {
  TempDir dir;
  struct Case {
    const char* target;
    bool bridge;
  };
  const Case cases[] = {{"/dev/tty", true},
                        {"/dev/pts/4093", true},
                        {"/dev/null", false},
                        {"/nowhere/parport9", false}};
  for (const Case& c : cases) {
    std::string link = dir.path("port");
    unlink(link.c_str());
    ASSERT_EQ(symlink(c.target, link.c_str()), 0);
    EXPECT_EQ(namesSerialPort(link.c_str()), c.bridge) << c.target;
  }
  EXPECT_FALSE(namesSerialPort("ttyUSB0"));
  EXPECT_FALSE(namesSerialPort(nullptr));
}

}  // namespace
