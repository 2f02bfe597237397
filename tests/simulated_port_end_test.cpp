// kadrix and peloran over the simulated ppdev and direct-I/O ports: every
// way out of a transfer, and every port that cannot be had.
#include <csignal>
#include <cstring>

#include "tests/joined_rows.h"
#include "tests/simulated_pc.h"
#include "tests/simulated_sender.h"
#include "wire/wire.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace simulated_sender;

// The test makes the wire itself and runs no orvosim on it, so the ready check pulls lines that
// nobody answers. The sender has to give up at its own limit of 0.3 s, and its message names the
// port as the backend knows it: the node for ppdev, the address for direct I/O.
TEST_P(SimulatedSender, SilentDeviceEndsWithTheLinesReleased) {
  for (Backend backend : {Backend::Ppdev, Backend::DirectIo}) {
    SCOPED_TRACE(nameOf(backend));
    TempDir dir;
    std::string error;
    auto silentWire = wire::Wire::create(dir.path("wire"), error);
    ASSERT_TRUE(silentWire) << error;
    Finished run = runProgram(command({input(dir, 10)}), pc(dir, backend, {"ORVO_TIMEOUT=0.3"}));
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(joinedRows(run.err),
                HasSubstr("no answer from the device to the ready check within 0.3 s"));
    EXPECT_THAT(joinedRows(run.err),
                HasSubstr(backend == Backend::Ppdev ? "at /dev/parport0" : "at port 0x378"));
    EXPECT_EQ(latestDrive(*silentWire), wire::kReleased) << "the lines are left released";
    // The whole log is compared, so a missing release, an extra access or another order fails as
    // well.
    EXPECT_EQ(logLines(dir), backend == Backend::Ppdev ? kPpdevSequence : kDirectIoSequence);
  }
}

// A misspelt setting of the simulated PC ends the program, instead of
// leaving the test to run against another PC than it meant.
TEST_P(SimulatedSender, UnknownSimulatedPcSettingIsAnError) {
  // Each entry is wrong in its own way: a misspelt variable name, an unknown port option, a base
  // that is no number, an unknown fault, an unknown errno name, a rise that is no number, one pace
  // value too many, and a negative count.
  const char* settings[] = {"ORVO_SIM_PROTS=0:0x378",     "ORVO_SIM_PORTS=0:0x378:nodes",
                            "ORVO_SIM_PORTS=0:base",      "ORVO_SIM_FAULTS=stat=3",
                            "ORVO_SIM_FAULTS=open=EWHAT", "ORVO_SIM_RISE=some",
                            "ORVO_SIM_PACE=5,2,1",        "ORVO_SIM_NOTICE=-1"};
  for (const char* setting : settings) {
    SCOPED_TRACE(setting);
    TempDir dir;
    Finished run = runProgram(command({input(dir, 10)}), {"ORVO_LINK=", setting});
    EXPECT_EQ(run.status, simulated_pc::kBadSetting) << run.err;
    EXPECT_THAT(joinedRows(run.err), HasSubstr("simulated PC: "));
  }
}

TEST_P(SimulatedSender, EachEndingSignalReleasesTheLinesFirst) {
  for (Backend backend : {Backend::Ppdev, Backend::DirectIo}) {
    // Built anew for each backend, so the two signals added below for ppdev do not carry over:
    // ppdev runs ten signals, direct I/O eight.
    std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};
    // The others share the handler: tests/signals_test.cpp has them all.
    if (backend == Backend::Ppdev) signals.insert(signals.end(), {SIGVTALRM, SIGRTMIN});
    for (int signal : signals) {
      SCOPED_TRACE(std::string(nameOf(backend)) + ", " + strsignal(signal));
      TempDir dir;
      std::string error;
      auto silentWire = wire::Wire::create(dir.path("wire"), error);
      ASSERT_TRUE(silentWire) << error;
      // The test counts on a timeout of 0 to keep the sender waiting on a device that never
      // answers, so that only the signal can end it.
      Process sender(command({input(dir, 10)}), pc(dir, backend, {"ORVO_TIMEOUT=0"}));
      ASSERT_EQ(sender.readLine(), "Using port : 0x378\n");
      // Wait for the first bit of the ready check to be on the lines.
      ASSERT_TRUE(awaitPull(*silentWire));
      sender.signal(signal);
      Finished ended = sender.finish();
      // The shell's convention for a program ended by a signal: SIGTERM, number 15, gives 143.
      EXPECT_EQ(ended.status, 128 + signal);
      // A line was seen pulled before the signal went out, so released lines here come from the
      // way the sender ended, not from a sender that had yet to touch them.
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
  // An ignored signal stays ignored across fork and exec, while a handler would be reset, so the
  // test ignores SIGHUP itself just while it starts the sender. It puts the old disposition back
  // before the first ASSERT, which could otherwise return early and leave SIGHUP ignored for later
  // tests.
  auto previous = std::signal(SIGHUP, SIG_IGN);
  Process sender(command({input(dir, 10)}), pc(dir, Backend::Ppdev, {"ORVO_TIMEOUT=0"}));
  std::signal(SIGHUP, previous);
  ASSERT_EQ(sender.readLine(), "Using port : 0x378\n");
  ASSERT_TRUE(awaitPull(*silentWire));
  // Had SIGHUP been handled, it would end the sender before SIGTERM does.
  sender.signal(SIGHUP);
  sender.signal(SIGTERM);
  Finished ended = sender.finish();
  // SIGTERM gives 143; a sender that had acted on SIGHUP, number 1, would have ended with 129.
  EXPECT_EQ(ended.status, 128 + SIGTERM);
  EXPECT_EQ(latestDrive(*silentWire), wire::kReleased);
}

// Every port that cannot be had is refused with what is wrong and what to
// do, exit status 2, and nothing on the lines; a port that the kernel has
// is never reached by direct I/O behind its back.
TEST_P(SimulatedSender, PortsThatCannotBeHadAreRefused) {
  // Outlives the folder made for each case, because the table below holds the path of a file in
  // it.
  TempDir files;
  writeFile(files.path("plain"), {1, 2, 3});
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string port;
    std::vector<std::string> says;
    // Whether "Using port" is still printed before the refusal. It is for a port given as an
    // address; the cases that give a path end without a base address to print.
    bool portLine = true;
    // Set just for the two cases where ioperm itself fails; in the others the log must show that
    // it was never called.
    bool directIoTried = false;
  };
  const std::string noPorts = "ORVO_SIM_PORTS=";
  // Some refusals turn on the numbers. With a port at 0x378, 0x379 is its second register and
  // 0x778 is 0x378 + 0x400, in its ECP range, so neither is a base. In the I/O port list,
  // 0378-037f lies inside the PCI bus range, and the message must name the inner entry, "some
  // device", not the bus around it.
  const Case cases[] = {
      {"node not open to this user",
       {"ORVO_SIM_PORTS=0:0x378", "ORVO_SIM_FAULTS=open=EACCES"},
       "0x378",
       {"permission denied on /dev/parport0", "join the lp group", "usermod -aG lp"}},
      {"no node: ppdev not loaded",
       {"ORVO_SIM_PORTS=0:0x378:nonode"},
       "0x378",
       {"/dev/parport0 does not exist", "sudo modprobe ppdev"}},
      {"the printer driver holds the port",
       {"ORVO_SIM_PORTS=0:0x378", "ORVO_SIM_FAULTS=claim=ENXIO"},
       "0x378",
       {"another driver or program holds the port /dev/parport0", "sudo modprobe -r lp"}},
      {"no exclusive use",
       {"ORVO_SIM_PORTS=0:0x378", "ORVO_SIM_FAULTS=excl=EINVAL"},
       "0x378",
       {"cannot have /dev/parport0 for this program alone: Invalid argument"}},
      {"ioperm needs root",
       {noPorts, "ORVO_SIM_FAULTS=ioperm=EPERM"},
       "0x378",
       {"direct I/O at 0x378 was refused", "needs root", "locked down",
        "modprobe parport_pc ppdev"},
       true,
       true},
      {"no ioperm in this kernel",
       {noPorts, "ORVO_SIM_FAULTS=ioperm=ENOSYS"},
       "0x278",
       {"no I/O-port access at all", "root will not help", "only ppdev"},
       true,
       true},
      {"a register of a port, not its base",
       {"ORVO_SIM_PORTS=0:0x378"},
       "0x379",
       {"direct I/O was not tried: 0x379 is not the base address", "lists 0x378 (parport0)"}},
      {"a port's ECP range",
       {"ORVO_SIM_PORTS=0:0x378"},
       "0x778",
       {"0x778 is not the base address"}},
      {"another device at a legacy base",
       {noPorts, "ORVO_SIM_IOPORTS=0000-0cf7 : PCI Bus 0000:00\n  0378-037f : some device\n"},
       "0x378",
       {"lists some device at 0x378-0x37f, not a parallel port"}},
      {"no port at all there", {noPorts}, "0x1234", {"0x1234 is not a parallel port address"}},
      {"ORVO_LINK names a character device",
       {"ORVO_LINK=/dev/null"},
       "0x378",
       {"ORVO_LINK names /dev/null, the character device 1:3, which is not a parallel port",
        "major number 99"}},
      {"ORVO_LINK names a port node that does not exist",
       {"ORVO_LINK=/dev/parport0", noPorts},
       "0x378",
       {"ORVO_LINK names /dev/parport0, which does not exist", "sudo modprobe ppdev"}},
      {"a port name that does not exist",
       {"ORVO_SIM_PORTS=0:0x378"},
       "/dev/parport7",
       {"the port /dev/parport7 does not exist"},
       false},
      {"a port name that is not a port",
       {"ORVO_SIM_PORTS=0:0x378"},
       "/dev/null",
       {"the port /dev/null is the character device 1:3, not a parallel port"},
       false},
      {"a port name that is a file",
       {},
       files.path("plain"),
       {"is a regular file, not a parallel port"},
       false},
      {"a port whose base cannot be read",
       {"ORVO_SIM_PORTS=0:0x378,2:0x278:noproc"},
       "/dev/parport2",
       {"cannot read the base address of /dev/parport2", "sudo modprobe parport_pc"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string error;
    auto silentWire = wire::Wire::create(dir.path("wire"), error);
    ASSERT_TRUE(silentWire) << error;
    // Backend::DirectIo is passed even for the ppdev cases, since pc() then adds no port of its
    // own and each case's ORVO_SIM_PORTS stands alone. The case's settings go after those of pc(),
    // which matters where one sets ORVO_LINK again.
    Finished run = runProgram(command({input(dir, 10), c.port}), pc(dir, Backend::DirectIo, c.env));
    EXPECT_EQ(run.status, 2);
    for (const auto& part : c.says) EXPECT_THAT(joinedRows(run.err), HasSubstr(part));
    EXPECT_THAT(joinedRows(run.err), Not(HasSubstr("start orvosim /dev/")))
        << "orvosim makes no ports: " << run.err;
    if (c.portLine)
      EXPECT_THAT(run.out, HasSubstr("Using port"));
    else
      EXPECT_THAT(run.out, Not(HasSubstr("Using port")));
    // The count of writes is checked, not the latest drive, because lines pulled and then released
    // would look untouched.
    EXPECT_EQ(pcWrites(dir.path("wire")), 0u) << "something went over the link";
    std::string log = logOf(dir);
    EXPECT_THAT(log, Not(HasSubstr("violation")));
    if (c.directIoTried)
      EXPECT_THAT(log, HasSubstr("ioperm"));
    else
      EXPECT_THAT(log, Not(HasSubstr("ioperm")));
  }
}

// Runs every test above once for each entry of kSenders. The entry's name becomes part of the
// test's name, so it has to be unique and made of characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(BothSenders, SimulatedSender, ::testing::ValuesIn(kSenders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
