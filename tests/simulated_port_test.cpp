// kadrix and peloran over the simulated ppdev and direct-I/O ports
// (tests/simulated_pc.h), with orvosim behind them checking what arrives:
// the transfers, every way out, and every refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include "link/driver.h"
#include "tests/container_builder.h"
#include "tests/process.h"
#include "wire/wire.h"

namespace {

struct Sender {
  const char* name;
  // The file the sender is given, holding an object of `size` bytes.
  std::vector<unsigned char> (*input)(std::size_t size);
  // What the device receives of it.
  std::vector<unsigned char> (*object)(std::size_t size);
};

void PrintTo(const Sender& sender, std::ostream* out) { *out << sender.name; }

const Sender kSenders[] = {
    {"kadrix", [](std::size_t size) { return patternBytes(size); },
     [](std::size_t size) { return patternBytes(size); }},
    {"peloran", [](std::size_t size) { return container({{"APP", patternBytes(size)}}); },
     [](std::size_t size) { return patternBytes(size); }},
};

enum class Backend { Ppdev, DirectIo };

const char* nameOf(Backend backend) { return backend == Backend::Ppdev ? "ppdev" : "direct I/O"; }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string logOf(const TempDir& dir) {
  auto bytes = readFile(dir.path("log"));
  return {bytes.begin(), bytes.end()};
}

std::vector<std::string> logLines(const TempDir& dir) {
  std::vector<std::string> lines;
  std::string text = logOf(dir);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// What the PC side has written to a wire so far.
std::uint32_t pcWrites(const std::string& wirePath) {
  auto bytes = readFile(wirePath);
  std::uint32_t count = 0;
  if (bytes.size() >= wire::kPcCountOffset + 4)
    std::memcpy(&count, bytes.data() + wire::kPcCountOffset, sizeof count);
  return count;
}

const std::vector<std::string> kPpdevSequence = {
    "open /dev/parport0", "PPEXCL", "PPCLAIM", "PPRELEASE with the data register at 3", "close"};
const std::vector<std::string> kDirectIoSequence = {"ioperm 0x0378 2 on", "ioperm 0x0378 2 off"};

class SimulatedSender : public ::testing::TestWithParam<Sender> {
 protected:
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {program(std::string(GetParam().name) + "_simulated")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::string input(const TempDir& dir, std::size_t size) const {
    writeFile(dir.path("input"), GetParam().input(size));
    return dir.path("input");
  }
  // The simulated PC: a port at 0x378 for ppdev, none for direct I/O, so
  // that the legacy base is allowed.
  static std::vector<std::string> pc(const TempDir& dir, Backend backend,
                                     const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = {"ORVO_LINK=", "ORVO_SIM_WIRE=" + dir.path("wire"),
                                    "ORVO_SIM_LOG=" + dir.path("log")};
    if (backend == Backend::Ppdev) env.push_back("ORVO_SIM_PORTS=0:0x378");
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  // A transfer of an object of `size` bytes against orvosim.
  Transfer transfer(const TempDir& dir, std::size_t size, const std::vector<std::string>& env,
                    const std::vector<std::string>& args = {},
                    const std::vector<std::string>& deviceOptions = {}) const {
    std::vector<std::string> senderArgs = {input(dir, size)};
    senderArgs.insert(senderArgs.end(), args.begin(), args.end());
    std::vector<std::string> options = {"--save", dir.path("saved")};
    options.insert(options.end(), deviceOptions.begin(), deviceOptions.end());
    return runTransfer(dir, command(senderArgs), options, env);
  }
};

TEST_P(SimulatedSender, DeviceReceivesEveryByteUpToTheLargestRise) {
  struct Case {
    Backend backend;
    int rise;
    std::size_t size;
  };
  const Case cases[] = {
      {Backend::Ppdev, 0, 70000},    {Backend::DirectIo, 0, 70000},
      {Backend::Ppdev, 1, 1500},     {Backend::DirectIo, 3, 1500},
      {Backend::Ppdev, 16, 1500},    {Backend::DirectIo, 16, 1500},
      {Backend::Ppdev, kReleaseReads, 600}, {Backend::DirectIo, kReleaseReads, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.backend)) + ", rise " + std::to_string(c.rise));
    TempDir dir;
    Transfer run =
        transfer(dir, c.size, pc(dir, c.backend, {"ORVO_SIM_RISE=" + std::to_string(c.rise)}));
    EXPECT_EQ(run.sender.status, 0) << run.sender.err;
    EXPECT_EQ(run.sender.out.substr(0, run.sender.out.find('\n') + 1), "Using port : 0x378\n");
    EXPECT_EQ(run.device.status, 0) << run.device.out;
    EXPECT_EQ(readFile(dir.path("saved")), GetParam().object(c.size));
    // Data and status only while claimed, the lines released, then the port
    // given back: anything out of turn would be a violation in the log.
    EXPECT_EQ(logLines(dir), c.backend == Backend::Ppdev ? kPpdevSequence : kDirectIoSequence);
  }
}

TEST_P(SimulatedSender, ARiseBeyondTheLargestBreaksTheTransfer) {
  TempDir dir;
  Transfer run = transfer(dir, 600,
                          pc(dir, Backend::Ppdev,
                             {"ORVO_SIM_RISE=" + std::to_string(kReleaseReads + 1),
                              "ORVO_TIMEOUT=2"}),
                          {}, {"--timeout", "2"});
  EXPECT_FALSE(run.sender.status == 0 && run.device.status == 0 &&
               readFile(dir.path("saved")) == GetParam().object(600))
      << "a line slower than the pause after a bit allows went unnoticed";
}

TEST_P(SimulatedSender, PortGivenByItsDeviceName) {
  TempDir dir;
  Transfer run = transfer(dir, 2000,
                          pc(dir, Backend::DirectIo, {"ORVO_SIM_PORTS=0:0x378,1:0xd010"}),
                          {"/dev/parport1"});
  EXPECT_EQ(run.sender.status, 0) << run.sender.err;
  EXPECT_EQ(run.sender.out.substr(0, run.sender.out.find('\n') + 1), "Using port : 0xd010\n");
  EXPECT_EQ(run.device.status, 0) << run.device.out;
  EXPECT_EQ(readFile(dir.path("saved")), GetParam().object(2000));
  EXPECT_EQ(logLines(dir).front(), "open /dev/parport1");
}

// A port access that fails in the middle of the transfer ends it with that
// error; the lines are released where the port still lets them be.
TEST_P(SimulatedSender, FailingPortAccessEndsTheTransfer) {
  struct Case {
    const char* fault;
    const char* says;
  };
  const Case cases[] = {
      {"status=30000", "could not read its status register (Input/output error)"},
      {"data=5000", "could not write its data register (Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    Transfer run = transfer(dir, 4000, pc(dir, Backend::Ppdev, {std::string("ORVO_SIM_FAULTS=") + c.fault}),
                            {}, {"--timeout", "1"});
    EXPECT_EQ(run.sender.status, 2);
    EXPECT_TRUE(contains(run.sender.err, "the port /dev/parport0 failed")) << run.sender.err;
    EXPECT_TRUE(contains(run.sender.err, c.says)) << run.sender.err;
    EXPECT_FALSE(contains(run.sender.err, "no answer from the device")) << run.sender.err;
    EXPECT_TRUE(contains(run.device.out, "transfer incomplete")) << run.device.out;
    EXPECT_EQ(logLines(dir), kPpdevSequence);
  }
}

TEST_P(SimulatedSender, SilentDeviceEndsWithTheLinesReleased) {
  for (Backend backend : {Backend::Ppdev, Backend::DirectIo}) {
    SCOPED_TRACE(nameOf(backend));
    TempDir dir;
    std::string error;
    auto silentWire = wire::Wire::create(dir.path("wire"), error);
    ASSERT_TRUE(silentWire) << error;
    Finished run = runProgram(command({input(dir, 10)}), pc(dir, backend, {"ORVO_TIMEOUT=1"}));
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(contains(run.err, "no answer from the device to the ready check within 1 s"))
        << run.err;
    EXPECT_TRUE(contains(run.err, backend == Backend::Ppdev ? "at /dev/parport0" : "at port 0x378"))
        << run.err;
    EXPECT_EQ(latestDrive(*silentWire), wire::kReleased) << "the lines are left released";
    EXPECT_EQ(logLines(dir), backend == Backend::Ppdev ? kPpdevSequence : kDirectIoSequence);
  }
}

TEST_P(SimulatedSender, EachEndingSignalReleasesTheLinesFirst) {
  for (Backend backend : {Backend::Ppdev, Backend::DirectIo}) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
      SCOPED_TRACE(std::string(nameOf(backend)) + ", " + strsignal(signal));
      TempDir dir;
      std::string error;
      auto silentWire = wire::Wire::create(dir.path("wire"), error);
      ASSERT_TRUE(silentWire) << error;
      Process sender(command({input(dir, 10)}), pc(dir, backend, {"ORVO_TIMEOUT=0"}));
      ASSERT_EQ(sender.readLine(), "Using port : 0x378\n");
      // Wait for the first bit of the ready check to be on the lines.
      std::uint8_t drive = wire::kReleased;
      auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (drive == wire::kReleased && std::chrono::steady_clock::now() < bound)
        drive = silentWire->peer();
      ASSERT_NE(drive, wire::kReleased);
      sender.signal(signal);
      Finished ended = sender.finish();
      EXPECT_EQ(ended.status, 128 + signal);
      EXPECT_EQ(latestDrive(*silentWire), wire::kReleased) << "the lines are left released";
    }
  }
}

// A shell that starts a program with SIGHUP ignored (nohup) means it to
// outlive the terminal: the sender keeps it ignored.
TEST_P(SimulatedSender, ASignalInheritedAsIgnoredStaysIgnored) {
  TempDir dir;
  std::string error;
  auto silentWire = wire::Wire::create(dir.path("wire"), error);
  ASSERT_TRUE(silentWire) << error;
  auto previous = std::signal(SIGHUP, SIG_IGN);
  Process sender(command({input(dir, 10)}), pc(dir, Backend::Ppdev, {"ORVO_TIMEOUT=0"}));
  std::signal(SIGHUP, previous);
  ASSERT_EQ(sender.readLine(), "Using port : 0x378\n");
  std::uint8_t drive = wire::kReleased;
  auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (drive == wire::kReleased && std::chrono::steady_clock::now() < bound)
    drive = silentWire->peer();
  // Had SIGHUP been handled, it would end the sender before SIGTERM does.
  sender.signal(SIGHUP);
  sender.signal(SIGTERM);
  Finished ended = sender.finish();
  EXPECT_EQ(ended.status, 128 + SIGTERM);
  EXPECT_EQ(latestDrive(*silentWire), wire::kReleased);
}

// Every port that cannot be had is refused with what is wrong and what to
// do, exit status 2, and nothing on the lines; a port that the kernel has
// is never reached by direct I/O behind its back.
TEST_P(SimulatedSender, PortsThatCannotBeHadAreRefused) {
  TempDir files;
  writeFile(files.path("plain"), {1, 2, 3});
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string port;
    std::vector<std::string> says;
    bool portLine = true;
    bool directIoTried = false;
  };
  const std::string noPorts = "ORVO_SIM_PORTS=";
  const Case cases[] = {
      {"node not open to this user", {"ORVO_SIM_PORTS=0:0x378", "ORVO_SIM_FAULTS=open=EACCES"},
       "0x378", {"permission denied on /dev/parport0", "join the lp group", "usermod -aG lp"}},
      {"no node: ppdev not loaded", {"ORVO_SIM_PORTS=0:0x378:nonode"}, "0x378",
       {"/dev/parport0 does not exist", "sudo modprobe ppdev"}},
      {"the printer driver holds the port", {"ORVO_SIM_PORTS=0:0x378", "ORVO_SIM_FAULTS=claim=ENXIO"},
       "0x378", {"another driver or program holds the port /dev/parport0", "sudo modprobe -r lp"}},
      {"no exclusive use", {"ORVO_SIM_PORTS=0:0x378", "ORVO_SIM_FAULTS=excl=EINVAL"}, "0x378",
       {"cannot have /dev/parport0 for this program alone: Invalid argument"}},
      {"ioperm needs root", {noPorts, "ORVO_SIM_FAULTS=ioperm=EPERM"}, "0x378",
       {"direct I/O at 0x378 was refused", "needs root", "locked down", "modprobe parport_pc ppdev"},
       true, true},
      {"no ioperm in this kernel", {noPorts, "ORVO_SIM_FAULTS=ioperm=ENOSYS"}, "0x278",
       {"no I/O-port access at all", "root will not help", "only ppdev"}, true, true},
      {"a register of a port, not its base", {"ORVO_SIM_PORTS=0:0x378"}, "0x379",
       {"direct I/O was not tried: 0x379 is not the base address", "lists 0x378 (parport0)"}},
      {"a port's ECP range", {"ORVO_SIM_PORTS=0:0x378"}, "0x778", {"0x778 is not the base address"}},
      {"another device at a legacy base",
       {noPorts, "ORVO_SIM_IOPORTS=0000-0cf7 : PCI Bus 0000:00\n  0378-037f : some device\n"},
       "0x378", {"lists some device at 0x378-0x37f, not a parallel port"}},
      {"no port at all there", {noPorts}, "0x1234", {"0x1234 is not a parallel port address"}},
      {"ORVO_LINK names a character device", {"ORVO_LINK=/dev/null"}, "0x378",
       {"ORVO_LINK names /dev/null, the character device 1:3, which is not a parallel port",
        "major number 99"}},
      {"a port name that does not exist", {"ORVO_SIM_PORTS=0:0x378"}, "/dev/parport7",
       {"the port /dev/parport7 does not exist"}, false},
      {"a port name that is not a port", {"ORVO_SIM_PORTS=0:0x378"}, "/dev/null",
       {"the port /dev/null is the character device 1:3, not a parallel port"}, false},
      {"a port name that is a file", {}, files.path("plain"), {"is a regular file, not a parallel port"},
       false},
      {"a port whose base cannot be read", {"ORVO_SIM_PORTS=0:0x378,2:0x278:noproc"}, "/dev/parport2",
       {"cannot read the base address of /dev/parport2", "sudo modprobe parport_pc"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string error;
    auto silentWire = wire::Wire::create(dir.path("wire"), error);
    ASSERT_TRUE(silentWire) << error;
    Finished run = runProgram(command({input(dir, 10), c.port}), pc(dir, Backend::DirectIo, c.env));
    EXPECT_EQ(run.status, 2);
    for (const auto& part : c.says) EXPECT_TRUE(contains(run.err, part)) << run.err;
    EXPECT_EQ(contains(run.out, "Using port"), c.portLine) << run.out;
    EXPECT_EQ(pcWrites(dir.path("wire")), 0u) << "something went over the link";
    std::string log = logOf(dir);
    EXPECT_FALSE(contains(log, "violation")) << log;
    EXPECT_EQ(contains(log, "ioperm"), c.directIoTried) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(BothSenders, SimulatedSender, ::testing::ValuesIn(kSenders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
