// orvoprobe against the virtual link, with orvosim and without it, and on
// the ports this machine has.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "common/poll.h"
#include "tests/probe_rows.h"
#include "tests/process.h"
#include "wire/wire.h"

using ::testing::HasSubstr;

namespace {

constexpr int kUsable = 0;
constexpr int kNoDevice = 1;
constexpr int kUnusable = 2;

std::vector<std::string> orvoprobe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program("orvoprobe")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The PC's drive of the lines as the device last sees it, once every value
// the PC published has been read.
std::uint8_t latestPcDrive(wire::Wire& device) {
  std::uint8_t drive = device.peer();
  for (std::uint32_t k = 0; k <= wire::kRingSize; ++k) drive = device.peer();
  return drive;
}

// A wire with no device playing on it: the test holds the device's end.
struct SilentWire {
  TempDir dir;
  std::string path = dir.path("wire");
  std::string error;
  std::unique_ptr<wire::Wire> device = wire::Wire::create(path, error);
};

// Over the virtual link, and over the simulated ppdev and direct-I/O ports
// (tests/simulated_pc.h) with orvosim behind them.
TEST(Orvoprobe, WithOrvosimTheDeviceAnswers) {
  struct Case {
    const char* what;
    std::string probe;
    std::vector<std::string> args;
    std::vector<std::string> env;  // @wire stands for the wire's path
    std::string port;
  };
  const Case cases[] = {
      {"virtual link", "orvoprobe", {}, {"ORVO_LINK=@wire"}, "Port @wire: the virtual link @wire"},
      {"ppdev",
       "orvoprobe_simulated",
       {"0x378"},
       {"ORVO_LINK=", "ORVO_SIM_PORTS=0:0x378", "ORVO_SIM_WIRE=@wire"},
       "Port 0x378: ppdev device /dev/parport0"},
      {"direct I/O",
       "orvoprobe_simulated",
       {"0x378"},
       {"ORVO_LINK=", "ORVO_SIM_PORTS=", "ORVO_SIM_WIRE=@wire"},
       "Port 0x378: direct I/O at 0x378"},
  };
  for (const Case& c : cases) {
    for (bool askDevice : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (askDevice ? ", --device" : ""));
      TempDir dir;
      const std::string wirePath = dir.path("wire");
      auto withWire = [&](std::string text) {
        for (std::size_t at; (at = text.find("@wire")) != std::string::npos;)
          text.replace(at, 5, wirePath);
        return text;
      };
      Process device({program("orvosim"), "--timeout", "1", "--reply4", "11223344", wirePath});
      ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
      std::vector<std::string> argv = {program(c.probe)};
      if (askDevice) argv.push_back("--device");
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      std::vector<std::string> env;
      for (const auto& setting : c.env) env.push_back(withWire(setting));
      Finished probe = runProgram(argv, env);
      EXPECT_EQ(probe.status, kUsable) << probe.out << probe.err;
      EXPECT_THAT(unfolded(probe.out), HasSubstr(withWire(c.port) + " Lines at rest"));
      EXPECT_THAT(probe.out, HasSubstr("Lines at rest: both released, the idle state\n"));
      if (askDevice) {
        // The reply shown is the device's own.
        EXPECT_THAT(probe.out, HasSubstr("Device: answered the ready check in "));
        EXPECT_THAT(probe.out, HasSubstr("(11 22 33 44)\n"));
      } else {
        EXPECT_THAT(probe.out, HasSubstr("Device: not asked"));
      }
      EXPECT_EQ(probe.err, "");
    }
  }
}

// --device alone asks the device on the default port, as the senders would
// use it, rather than list the ports.
TEST(Orvoprobe, WithoutAPortTheDeviceIsAskedOnTheDefaultPort) {
  TempDir dir;
  Process device({program("orvosim"), "--timeout", "1", dir.path("wire")});
  ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
  Finished probe =
      runProgram({program("orvoprobe_simulated"), "--device"},
                 {"ORVO_LINK=", "ORVO_SIM_PORTS=0:0x378", "ORVO_SIM_WIRE=" + dir.path("wire")});
  EXPECT_EQ(probe.status, kUsable) << probe.out << probe.err;
  EXPECT_THAT(probe.out, HasSubstr("Port 0x378: ppdev device /dev/parport0\n"));
  EXPECT_THAT(probe.out, HasSubstr("\nDevice: answered the ready check in "));
}

// The probe measures how fast the device reacts, and holds the turn after
// its reply as the senders would: a device with a pace shows both.
TEST(Orvoprobe, DeviceReportsItsPaceAndTheTurnHeld) {
  for (int pace : {0, 200}) {
    SCOPED_TRACE("--pace " + std::to_string(pace));
    TempDir dir;
    Process device(
        {program("orvosim"), "--timeout", "1", "--pace", std::to_string(pace), dir.path("wire")});
    ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
    Finished probe =
        runProgram({program("orvoprobe"), "--device"}, {"ORVO_LINK=" + dir.path("wire")});
    EXPECT_EQ(probe.status, kUsable) << probe.out << probe.err;
    double reaction = -1, hold = -1;
    auto at = probe.out.find("Device pace: ");
    ASSERT_NE(at, std::string::npos) << probe.out;
    ASSERT_EQ(
        std::sscanf(probe.out.c_str() + at,
                    "Device pace: slowest reaction %lf us, turn held %lf us", &reaction, &hold),
        2)
        << probe.out;
    // Twice the reaction, up to 0.1 s: a device kept from running by the
    // machine's other processes may react slowly enough to reach that.
    const double ceiling = 100000;
    EXPECT_GE(hold, std::min(ceiling, 2 * reaction) - 1) << probe.out;
    EXPECT_LE(hold, ceiling) << probe.out;
    EXPECT_GE(hold, 20) << probe.out;
    if (pace > 0) {
      EXPECT_GE(reaction, pace) << probe.out;
    }
  }
}

TEST(Orvoprobe, WithoutADeviceTheLinesAndTheSilenceAreReported) {
  struct Case {
    const char* what;
    std::uint8_t deviceDrive;
    const char* rest;
  };
  const Case cases[] = {
      {"nothing held", lines::kReleased, "both released, the idle state"},
      {"one-bit line held", lines::kPullOneBitLine,
       "the one-bit line (Paper end, status bit 5) is held asserted"},
      {"zero-bit line held", lines::kPullZeroBitLine,
       "the zero-bit line (Select, status bit 4) is held asserted"},
      {"both held", 0, "both lines are held asserted"},
  };
  for (const Case& c : cases) {
    SilentWire link;
    ASSERT_TRUE(link.device) << link.error;
    link.device->drive(c.deviceDrive);
    Finished probe =
        runProgram(orvoprobe({"--device"}), {"ORVO_LINK=" + link.path, "ORVO_TIMEOUT=0.2"});
    EXPECT_EQ(probe.status, kNoDevice) << c.what << probe.out << probe.err;
    EXPECT_THAT(probe.out, HasSubstr(std::string("Lines at rest: ") + c.rest))
        << c.what << probe.out;
    // The probe folds a long line where it falls: the words count, not the breaks.
    EXPECT_THAT(
        unfolded(probe.out),
        HasSubstr("Device: no answer from the device to the ready check within 0.2 s process " +
                  std::to_string(getpid()) + " holds " + link.path +
                  " as its device but does not answer -> is it stopped, or stalled on purpose?"))
        << c.what << probe.out;
    EXPECT_EQ(latestPcDrive(*link.device), lines::kReleased) << c.what;
  }
}

// The device's drive as it last published it on the wire at path.
std::uint8_t lastDeviceDrive(const std::string& path) {
  unsigned char map[wire::kFileSize] = {};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool read = fd >= 0 && pread(fd, map, sizeof map, 0) == static_cast<ssize_t>(sizeof map);
  if (fd >= 0) close(fd);
  std::uint32_t count = 0;
  if (read) std::memcpy(&count, map + wire::kDevCountOffset, sizeof count);
  return count == 0 ? wire::kReleased : map[wire::kDevRingOffset + (count - 1) % wire::kRingSize];
}

// A line that orvosim holds stuck from the start is held at once, before
// any sender has come: the probe finds it so at rest.
TEST(Orvoprobe, ALineStuckFromTheStartShowsAtRest) {
  struct Case {
    const char* stuck;
    std::uint8_t drive;
    const char* rest;
  };
  const Case cases[] = {
      {"one", lines::kPullOneBitLine,
       "the one-bit line (Paper end, status bit 5) is held asserted"},
      {"zero", lines::kPullZeroBitLine,
       "the zero-bit line (Select, status bit 4) is held asserted"},
      {"both", 0, "both lines are held asserted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stuck);
    TempDir dir;
    const std::string wirePath = dir.path("wire");
    Process device(
        {program("orvosim"), "--stuck-line", std::string("byte:0,") + c.stuck, wirePath});
    ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
    ASSERT_THAT(device.readLine(), HasSubstr("orvosim: fault: holds "));
    // The fault is told as it strikes: its drive follows at once.
    EXPECT_TRUE(pollUntil([&] { return lastDeviceDrive(wirePath) == c.drive; }, 10))
        << "the stuck line is not held until the device's next drive";
    Finished probe = runProgram(orvoprobe({}), {"ORVO_LINK=" + wirePath});
    EXPECT_EQ(probe.status, kUsable) << probe.out << probe.err;
    EXPECT_THAT(probe.out, HasSubstr(std::string("Lines at rest: ") + c.rest)) << probe.out;
    device.signal(SIGTERM);
    EXPECT_EQ(device.finish().status, 128 + SIGTERM);
  }
}

// Lines that change while the probe reads them at rest are driven by
// something: the probe says so rather than name one reading.
TEST(Orvoprobe, LinesThatKeepChangingAreNotAtRest) {
  SilentWire link;
  ASSERT_TRUE(link.device) << link.error;
  std::atomic<bool> probed{false};
  std::thread flicker([&] {
    // A drive a millisecond, the pace of whatever drives the lines here.
    for (std::uint8_t drive = lines::kPullOneBitLine; !probed; drive ^= 1) {
      link.device->drive(drive);
      const timespec pace{0, 1000000};
      nanosleep(&pace, nullptr);
    }
  });
  Finished probe = runProgram(orvoprobe({}), {"ORVO_LINK=" + link.path});
  probed = true;
  flicker.join();
  EXPECT_EQ(probe.status, kUsable) << probe.out << probe.err;
  EXPECT_THAT(probe.out, HasSubstr("Lines at rest: they keep changing\n"
                                   "  something else drives them\n"
                                   "  -> is a transfer running?\n"));
}

TEST(Orvoprobe, AnInterruptedProbeReleasesTheLines) {
  SilentWire link;
  ASSERT_TRUE(link.device) << link.error;
  Process probe(orvoprobe({"--device"}), {"ORVO_LINK=" + link.path, "ORVO_TIMEOUT=0"});
  // The probe is inside the ready check once it pulls a line.
  ASSERT_TRUE(pollUntil([&] { return link.device->peer() != lines::kReleased; }, 60));
  probe.signal(SIGTERM);
  Finished run = probe.finish();
  EXPECT_EQ(run.status, 128 + SIGTERM) << run.out << run.err;
  EXPECT_EQ(latestPcDrive(*link.device), lines::kReleased);
}

TEST(Orvoprobe, APortThatCannotBeHad) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* says;
  };
  const Case cases[] = {
      {{"--device"}, {"ORVO_LINK=" + dir.path("none")}, "start orvosim"},
      {{"/nonexistent/parport9"},
       {},
       "Port /nonexistent/parport9 cannot be had: the port /nonexistent/parport9 does\n  not "
       "exist"},
      // No parallel port sits there, so direct I/O is not even tried.
      {{"0x1234"}, {}, "Port 0x1234 cannot be had: cannot reach the parallel port at 0x1234"},
      // The ends of the range are port numbers, though no port sits there.
      {{"0xffff"}, {}, "Port 0xffff cannot be had"},
      {{"0"}, {}, "Port 0x0 cannot be had"},
  };
  for (const Case& c : cases) {
    Finished probe = runProgram(orvoprobe(c.args), c.env);
    EXPECT_EQ(probe.status, kUnusable) << c.args[0] << probe.out << probe.err;
    EXPECT_THAT(probe.out, HasSubstr(c.says)) << c.args[0] << probe.out;
  }
}

// The note on the port argument comes only when there is one to pass over.
TEST(Orvoprobe, TheNamedLinkWinsOverThePortArgument) {
  for (bool portGiven : {true, false}) {
    SCOPED_TRACE(portGiven ? "port 0x278 given" : "no port given");
    SilentWire link;
    ASSERT_TRUE(link.device) << link.error;
    Finished probe = runProgram(
        orvoprobe(portGiven ? std::vector<std::string>{"0x278"} : std::vector<std::string>{}),
        {"ORVO_LINK=" + link.path});
    EXPECT_EQ(probe.status, kUsable) << probe.out << probe.err;
    const std::string note =
        "ORVO_LINK names " + link.path + ": the senders use it, whatever the port argument says ";
    EXPECT_EQ(unfolded(probe.out).find(note) != std::string::npos, portGiven) << probe.out;
    EXPECT_THAT(unfolded(probe.out),
                HasSubstr("Port " + link.path + ": the virtual link " + link.path));
  }
}

// A wire deep in folders, its path wider than a row: every row within 80
// columns, the path broken after a '/', and nothing of the rows lost.
TEST(Orvoprobe, ALongWirePathKeepsTheRowsWithin80Columns) {
  TempDir dir;
  std::string folder = dir.path(std::string(40, 'a'));
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  folder += "/" + std::string(30, 'b');
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_GT(folder.size() + 5, 80u);
  struct Case {
    const char* what;
    bool device;  // orvosim plays on the wire
    std::vector<std::string> args;
    std::vector<std::string> says;  // @wire stands for its path
  };
  const Case cases[] = {
      {"a device, a port given",
       true,
       {"--device", "0x278"},
       {"ORVO_LINK names @wire: the senders use it, whatever the port argument says Port @wire: "
        "the virtual link @wire Lines at rest",
        "Device: answered the ready check in "}},
      {"no wire",
       false,
       {},
       {"Port @wire cannot be had: ORVO_LINK names @wire, which does not exist",
        "-> start orvosim @wire first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string wirePath = folder + (c.device ? "/wire" : "/none");
    std::unique_ptr<Process> device;
    if (c.device) {
      device = std::make_unique<Process>(
          std::vector<std::string>{program("orvosim"), "--timeout", "1", wirePath});
      ASSERT_THAT(device->readLine(), HasSubstr("waiting for a sender"));
    }
    Finished probe = runProgram(orvoprobe(c.args), {"ORVO_LINK=" + wirePath});
    for (std::size_t at = 0, end; (end = probe.out.find('\n', at)) != std::string::npos;
         at = end + 1)
      EXPECT_LE(end - at, 80u) << probe.out.substr(at, end - at);
    for (std::string says : c.says) {
      for (std::size_t at; (at = says.find("@wire")) != std::string::npos;)
        says.replace(at, 5, wirePath);
      EXPECT_THAT(unfolded(probe.out), HasSubstr(says)) << probe.out;
    }
  }
}

TEST(Orvoprobe, BadArgumentsAndSettings) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* err;
  };
  const Case cases[] = {
      {{"--bogus"}, {}, "Usage : orvoprobe [--device] [PORT]\n"},
      {{"0x378", "0x278"}, {}, "Usage : orvoprobe [--device] [PORT]\n"},
      {{"--device", "--help"}, {}, "Usage : orvoprobe [--device] [PORT]\n"},
      {{"--device"},
       {"ORVO_TIMEOUT=soon"},
       "orvoprobe: ORVO_TIMEOUT=soon is not a number of seconds"},
      // A port text is a whole number of 16 bits or a device, not what a
      // number happens to start with.
      {{"garbage"}, {}, "orvoprobe: \"garbage\" is not a port\n"},
      {{""}, {}, "orvoprobe: \"\" is not a port\n"},
      {{"0x378garbage"}, {}, "orvoprobe: \"0x378garbage\" is not a port\n"},
      {{"0x10378"}, {}, "orvoprobe: \"0x10378\" is not a port\n"},
      {{"--device", "08"}, {}, "orvoprobe: \"08\" is not a port\n"},
      {{" 888"}, {}, "orvoprobe: \" 888\" is not a port\n"},
      {{"+888"}, {"ORVO_LINK=/nonexistent/wire"}, "orvoprobe: \"+888\" is not a port\n"},
  };
  for (const Case& c : cases) {
    Finished probe = runProgram(orvoprobe(c.args), c.env);
    EXPECT_EQ(probe.status, kUnusable) << c.args[0];
    EXPECT_EQ(probe.out, "") << c.args[0];
    EXPECT_THAT(probe.err, HasSubstr(c.err)) << c.args[0] << probe.err;
  }
}

// What this machine has: no port at all (the usual case here), or some.
TEST(Orvoprobe, ListsThePortsOfThisMachine) {
  std::vector<std::string> nodes;
  if (DIR* dir = opendir("/proc/sys/dev/parport")) {
    while (dirent* entry = readdir(dir))
      if (std::string(entry->d_name).rfind("parport", 0) == 0)
        nodes.push_back(std::string("/dev/") + entry->d_name);
    closedir(dir);
  }
  Finished probe = runProgram(orvoprobe({}));
  if (nodes.empty()) {
    EXPECT_EQ(probe.status, kUnusable);
    EXPECT_THAT(probe.out, HasSubstr("No parallel port is known to this system"));
    EXPECT_THAT(probe.out, HasSubstr("sudo modprobe parport_pc ppdev"));
    EXPECT_THAT(probe.out, HasSubstr("base-addr"));
    // The one link that can work on such a machine.
    EXPECT_THAT(probe.out,
                HasSubstr("start orvosim WIRE, then\n     run the senders with ORVO_LINK=WIRE"));
  } else {
    for (const auto& node : nodes) EXPECT_THAT(probe.out, HasSubstr(node + " at 0x"));
  }
}

}  // namespace
