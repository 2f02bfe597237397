// orvoprobe over the simulated ppdev and direct-I/O ports (tests/simulated_pc.h):
// the listing, a port by its address and by its device name, the lines at
// rest, a device that does not answer, and every way out.  No orvosim here:
// the test holds the device's end of the wire (orvoprobe_test.cpp has the
// probe against orvosim).
#include <csignal>
#include <cstring>

#include "tests/simulated_sender.h"
#include "wire/wire.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using simulated_sender::kDirectIoSequence;
using simulated_sender::kPpdevSequence;
using simulated_sender::lineList;
using simulated_sender::logLines;
using simulated_sender::logOf;
using simulated_sender::pcWrites;

// These mirror the probe's exit statuses as the tests below expect them. Zero needs only one port
// that can be had: a listing with refused ports beside it still gives 0, and so does a port whose
// lines are held when no device check was asked for.
constexpr int kUsable = 0;
constexpr int kNoDevice = 1;
constexpr int kUnusable = 2;

// A simulated PC with these ports (ORVO_SIM_PORTS) whose lines end at a
// wire the test holds the device's end of.
struct SimulatedPc {
  // The order of these members matters, since they are initialized from top to bottom: device
  // takes its path from dir and reports through error, so both have to exist before it.
  // Destruction runs the other way, so the wire goes before its folder.
  TempDir dir;
  std::string error;
  // Null when the wire could not be made, with the reason in error. Every test asserts on it
  // before it runs the probe.
  std::unique_ptr<wire::Wire> device = wire::Wire::create(dir.path("wire"), error);

  // The runner takes "NAME=" as an order to remove NAME, so an ORVO_LINK or ORVO_TIMEOUT set in
  // the shell that runs the tests does not reach the probe. The settings in more go last and have
  // to win over those before them: the unset-timeout case below counts on its "ORVO_TIMEOUT="
  // undoing an earlier "ORVO_TIMEOUT=0.2".
  std::vector<std::string> env(const std::string& ports,
                               const std::vector<std::string>& more = {}) const {
    std::vector<std::string> settings = {"ORVO_LINK=", "ORVO_TIMEOUT=", "ORVO_SIM_PORTS=" + ports,
                                         "ORVO_SIM_WIRE=" + dir.path("wire"),
                                         "ORVO_SIM_LOG=" + dir.path("log")};
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
  }
  Finished probe(const std::vector<std::string>& args, const std::string& ports,
                 const std::vector<std::string>& more = {}) const {
    std::vector<std::string> argv = {program("orvoprobe_simulated")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, env(ports, more));
  }
  std::vector<std::string> log() const { return logLines(dir); }
  // Looks at the PC's drive as seen from the device's end, not at what the device itself drives,
  // so it can hold while the test keeps a line asserted. Ask it once the probe has ended, when no
  // later drive can follow.
  bool linesReleased() const { return latestDrive(*device) == wire::kReleased; }
};

// The expected calls for a port on another node: only the first entry names the device, so for
// /dev/parport1 it becomes "open /dev/parport1" and the rest stays as it is.
std::vector<std::string> ppdevSequence(const std::string& node) {
  std::vector<std::string> sequence = kPpdevSequence;
  sequence.front() = "open " + node;
  return sequence;
}

// Each port the kernel lists, in the order of its number, with what this
// user can do with it; every port claimed is given back with its lines
// released.
TEST(OrvoprobeSimulated, ListsEachPortAndWhetherItCanBeHad) {
  struct Case {
    const char* what;
    // Comma-separated entries of port number, base address and, where wanted, a third field that
    // makes the port misbehave: "1:0xd010:open=EACCES" is /dev/parport1 at 0xd010, whose open is
    // refused with EACCES.
    std::string ports;
    int status;
    std::vector<std::string> lines;  // each line of the output starts so
    std::vector<std::string> log;
  };
  // The entries are given out of order on purpose of the check: 10, 2, 0, 1 has to come out as 0,
  // 1, 2, 10, which sorting the names as text would not give, as parport10 would precede parport2.
  // The logs also show how far each port gets: a refused claim is followed by close without
  // PPRELEASE, and a failed open by nothing at all.
  const Case cases[] = {
      {"two ports that can be claimed",
       "1:0xd010,0:0x378",
       kUsable,
       {"/dev/parport0 at 0x378: this user can open and claim it",
        "/dev/parport1 at 0xd010: this user can open and claim it"},
       {"open /dev/parport0", "PPEXCL", "PPCLAIM", "PPRELEASE with the data register at 3", "close",
        "open /dev/parport1", "PPEXCL", "PPCLAIM", "PPRELEASE with the data register at 3",
        "close"}},
      {"one that can, the others refused",
       "10:0x3bc:nonode,2:0x278:claim=ENXIO,0:0x378,1:0xd010:open=EACCES",
       kUsable,
       {"/dev/parport0 at 0x378: this user can open and claim it",
        "/dev/parport1 at 0xd010: permission denied on /dev/parport1",
        "  -> join the lp group, which may use the parallel ports (sudo usermod -aG lp",
        "     $USER, then log in again)",
        "/dev/parport2 at 0x278: another driver or program holds the port /dev/parport2",
        "  -> if it is the printer driver, unload it with sudo modprobe -r lp",
        "  -> otherwise end the program that uses the port, then try again",
        "/dev/parport10 at 0x3bc: /dev/parport10 does not exist although the kernel knows",
        "  the port", "  -> load the ppdev driver with sudo modprobe ppdev"},
       {"open /dev/parport0", "PPEXCL", "PPCLAIM", "PPRELEASE with the data register at 3", "close",
        "open /dev/parport1: Permission denied", "open /dev/parport2", "PPEXCL",
        "PPCLAIM: No such device or address", "close", "open /dev/parport10: ENOENT"}},
      {"none that can be claimed",
       "0:0x378:claim=ENXIO",
       kUnusable,
       {"/dev/parport0 at 0x378: another driver or program holds the port /dev/parport0",
        "  -> if it is the printer driver, unload it with sudo modprobe -r lp",
        "  -> otherwise end the program that uses the port, then try again"},
       {"open /dev/parport0", "PPEXCL", "PPCLAIM: No such device or address", "close"}},
      {"no port at all",
       "",
       kUnusable,
       {"No parallel port is known to this system: /proc/sys/dev/parport lists none.",
        "  -> load the drivers with sudo modprobe parport_pc ppdev; a port on a PCI or",
        "     PCIe card then shows up there too, its base address in",
        "     /proc/sys/dev/parport/parportN/base-addr (in decimal) and in lspci -v",
        "  -> or use the virtual link, which needs no port: start orvosim WIRE, then",
        "     run the senders with ORVO_LINK=WIRE",
        "  -> or use the USB bridge, a board that stands in for the port: see",
        "     orvolink-bridge(7)"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedPc pc;
    ASSERT_TRUE(pc.device) << pc.error;
    Finished run = pc.probe({}, c.ports);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    std::vector<std::string> lines = lineList(run.out);
    // This has to stop the test rather than only note a failure, because the loop below indexes
    // both lists with the same k and would read past the end of a shorter output.
    ASSERT_EQ(lines.size(), c.lines.size()) << run.out;
    for (std::size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(lines[k], c.lines[k]);
    // Refusals and their remedies are part of the listing, so they belong on stdout and stderr
    // stays empty even when no port can be had.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(pc.log(), c.log);
    EXPECT_TRUE(pc.linesReleased());
  }
}

// A port given by its address or by its device name is reached as the
// senders reach it, and given back with its lines released.
TEST(OrvoprobeSimulated, APortByItsAddressOrItsDeviceName) {
  struct Case {
    std::string port;
    std::string ports;
    std::string says;
    std::vector<std::string> log;
  };
  // With two ports known, 0xd010 has to pick /dev/parport1 and not simply the first one. A port
  // named by its device gets its address added to the answer, and a decimal address is shown in
  // hexadecimal: 888 is 3 * 256 + 7 * 16 + 8, so 0x378.
  const Case cases[] = {
      {"0x378", "0:0x378", "Port 0x378: ppdev device /dev/parport0",
       ppdevSequence("/dev/parport0")},
      {"0xd010", "0:0x378,1:0xd010", "Port 0xd010: ppdev device /dev/parport1",
       ppdevSequence("/dev/parport1")},
      {"/dev/parport1", "0:0x378,1:0xd010",
       "Port /dev/parport1 at 0xd010: ppdev device /dev/parport1", ppdevSequence("/dev/parport1")},
      // The kernel has no port there: direct I/O at a legacy base.
      {"888", "", "Port 0x378: direct I/O at 0x378", kDirectIoSequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    SimulatedPc pc;
    ASSERT_TRUE(pc.device) << pc.error;
    Finished run = pc.probe({c.port}, c.ports);
    EXPECT_EQ(run.status, kUsable) << run.out << run.err;
    // The whole output is compared, so an extra row fails the test too. No --device is passed,
    // hence the last row.
    EXPECT_EQ(run.out, c.says +
                           "\nLines at rest: both released, the idle state\n"
                           "Device: not asked (--device sends it a ready check)\n");
    EXPECT_EQ(pc.log(), c.log);
    EXPECT_TRUE(pc.linesReleased());
  }
}

// Refused as the senders refuse it, with nothing on the lines: each finding
// and its remedy on rows of their own within 80 columns, no remedy twice.
TEST(OrvoprobeSimulated, APortThatCannotBeHad) {
  struct Case {
    const char* what;
    std::string port;
    std::string ports;
    std::vector<std::string> more;
    // Parts that must each occur somewhere in the output, in no checked order. The newlines and
    // indents inside them also pin where the rows break.
    std::vector<std::string> says;
    std::string never = "";
  };
  const Case cases[] = {
      {"not open to this user",
       "0x378",
       "0:0x378:open=EACCES",
       {},
       {"Port 0x378 cannot be had: cannot reach the parallel port at 0x378\n"
        "  permission denied on /dev/parport0\n"
        "  -> join the lp group"}},
      {"held by the printer driver",
       "/dev/parport0",
       "0:0x378:claim=ENXIO",
       {},
       {"Port /dev/parport0 at 0x378 cannot be had: cannot reach the parallel port at\n",
        "\n  another driver or program holds the port /dev/parport0\n"
        "  -> if it is the printer driver, unload it with sudo modprobe -r lp\n"
        "  -> otherwise end the program that uses the port, then try again\n"}},
      {"a device name that does not exist",
       "/dev/parport7",
       "0:0x378",
       {},
       {"Port /dev/parport7 cannot be had: the port /dev/parport7 does not exist",
        "\n  -> load the drivers with sudo modprobe parport_pc ppdev, then name a ppdev\n"}},
      // The advice is not to name the device just named.
      {"the usual device name, on a machine without ports",
       "/dev/parport0",
       "",
       {},
       {"Port /dev/parport0 cannot be had: the port /dev/parport0 does not exist"},
       "such as /dev/parport0"},
      {"a device that is not a port",
       "/dev/null",
       "0:0x378",
       {},
       {"Port /dev/null cannot be had: the port /dev/null is the character device 1:3,\n"
        "  not a parallel port\n"}},
      {"a port whose base cannot be read",
       "/dev/parport2",
       "2:0x278:noproc",
       {},
       {"Port /dev/parport2 cannot be had: cannot read the base address of /dev/parport2",
        "\n  -> load its driver with sudo modprobe parport_pc\n"}},
      {"direct I/O refused",
       "0x278",
       "",
       {"ORVO_SIM_FAULTS=ioperm=EPERM"},
       {"Port 0x278 cannot be had: cannot reach the parallel port at 0x278\n",
        "\n  -> load the drivers with sudo modprobe parport_pc ppdev\n",
        "\n  direct I/O at 0x278 was refused (ioperm: Operation not permitted): it needs\n"
        "  root"}},
      {"a register of a port, not its base",
       "0x379",
       "0:0x378",
       {},
       {"\n  direct I/O was not tried: 0x379 is not the base address of a parallel port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedPc pc;
    ASSERT_TRUE(pc.device) << pc.error;
    // The device check is asked for in each case, although the port is refused: that is what gives
    // the count of writes below its meaning, as the probe has to give up before the ready check
    // drives a line.
    Finished run = pc.probe({"--device", c.port}, c.ports, c.more);
    EXPECT_EQ(run.status, kUnusable) << run.out << run.err;
    for (const auto& part : c.says) EXPECT_THAT(run.out, HasSubstr(part));
    // An empty text occurs in every string, so the negated match would fail for a case that
    // forbids nothing.
    if (!c.never.empty()) {
      EXPECT_THAT(run.out, Not(HasSubstr(c.never)));
    }
    // Collects the first row of each remedy seen so far. Two remedies count as the same when those
    // rows are equal, whatever their continuation rows say.
    std::vector<std::string> remedies;
    for (const auto& line : lineList(run.out)) {
      EXPECT_LE(line.size(), 80u) << line;
      // Searching backwards from position 0 can match only at the start of the row, so this is a
      // prefix test. It comes after the width check so that findings and continuation rows are
      // measured as well.
      if (line.rfind("  -> ", 0) != 0) continue;
      for (const auto& given : remedies) EXPECT_NE(line, given) << run.out;
      remedies.push_back(line);
    }
    EXPECT_EQ(pcWrites(pc.dir.path("wire")), 0u) << "something went over the link";
    // The calls differ from case to case, so the log is searched for this one word instead of
    // being compared in full.
    EXPECT_THAT(logOf(pc.dir), Not(HasSubstr("violation")));
  }
}

// The test sets the device's end of the wire and has the probe read it without a device check. A
// held line is a finding and not a failure of the port, so each case ends with status 0 and the
// same sequence of port calls.
TEST(OrvoprobeSimulated, TheLinesAtRest) {
  struct Case {
    // What the device puts on the lines; 0 releases neither of them, so both read as asserted.
    std::uint8_t deviceDrive;
    const char* rest;
  };
  const Case cases[] = {
      {wire::kReleased, "both released, the idle state"},
      {lines::kPullOneBitLine,
       "the one-bit line (Paper end, status bit 5) is held asserted\n"
       "  the device is busy, or the line is shorted\n  -> turn the device off and on\n"},
      {lines::kPullZeroBitLine,
       "the zero-bit line (Select, status bit 4) is held asserted\n"
       "  the device is busy, or the line is shorted\n  -> turn the device off and on\n"},
      {0,
       "both lines are held asserted\n  a short, or a cable to something that is not the "
       "device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    SimulatedPc pc;
    ASSERT_TRUE(pc.device) << pc.error;
    // Driven before the probe starts, so that its first reading already finds the lines in this
    // state and they do not change while it looks.
    pc.device->drive(c.deviceDrive);
    Finished run = pc.probe({"/dev/parport0"}, "0:0x378");
    EXPECT_EQ(run.status, kUsable) << run.out << run.err;
    // The leading newline ties the text to the start of a row. The texts for held lines end in a
    // newline as well, so there the finding is checked through the end of its last row.
    EXPECT_THAT(run.out, HasSubstr(std::string("\nLines at rest: ") + c.rest));
    EXPECT_EQ(pc.log(), kPpdevSequence);
    EXPECT_TRUE(pc.linesReleased());
  }
}

// No answer is status 1, a port that fails a read or a write is status 2;
// either way the lines are left released and the port given back.
TEST(OrvoprobeSimulated, TheDeviceCheckWithoutAnAnswer) {
  struct Case {
    const char* what;
    std::string port;
    std::string ports;
    std::vector<std::string> more;
    int status;
    std::string says;
    std::vector<std::string> log;
    // In seconds, matching the ORVO_TIMEOUT=0.2 that the loop sets; the case that removes that
    // setting gives its own 2.
    double waits = 0.2;  // at least, without an answer
  };
  // The two status faults differ in where they surface: status=1 shows in the reading at rest,
  // status=14 lets that reading pass and shows in the ready check. A change to how the probe reads
  // the status register can shift this. The direct I/O case spells out its log because
  // kDirectIoSequence, used above for 0x378, does not fit a port at 0x278.
  const Case cases[] = {
      {"no device over ppdev",
       "0x378",
       "0:0x378",
       {},
       kNoDevice,
       "\nDevice: no answer from the device to the ready check within 0.2 s\n"
       "  -> is the cable plugged in at /dev/parport0 and the device on?\n",
       kPpdevSequence},
      {"no device over direct I/O",
       "0x278",
       "",
       {},
       kNoDevice,
       "\nDevice: no answer from the device to the ready check within 0.2 s\n"
       "  -> is the cable plugged in at port 0x278 and the device on?\n",
       {"ioperm 0x0278 2 on", "ioperm 0x0278 2 off"}},
      // Without ORVO_TIMEOUT the probe waits its own 2 s, not the senders' 5.
      {"no device, ORVO_TIMEOUT unset",
       "0x378",
       "0:0x378",
       {"ORVO_TIMEOUT="},
       kNoDevice,
       "\nDevice: no answer from the device to the ready check within 2 s\n"
       "  -> is the cable plugged in at /dev/parport0 and the device on?\n",
       kPpdevSequence,
       2},
      {"the status read fails at rest",
       "0x378",
       "0:0x378",
       {"ORVO_SIM_FAULTS=status=1"},
       kUnusable,
       "\nLines at rest: the port /dev/parport0 failed\n"
       "  the kernel could not read its status register (Input/output error)\n",
       kPpdevSequence},
      {"the status read fails in the check",
       "0x378",
       "0:0x378",
       {"ORVO_SIM_FAULTS=status=14"},
       kUnusable,
       "\nDevice: the port /dev/parport0 failed\n"
       "  the kernel could not read its status register (Input/output error)\n",
       kPpdevSequence},
      {"the data write fails in the check",
       "/dev/parport0",
       "0:0x378",
       {"ORVO_SIM_FAULTS=data=2"},
       kUnusable,
       "\nDevice: the port /dev/parport0 failed\n"
       "  the kernel could not write its data register (Input/output error)\n",
       kPpdevSequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedPc pc;
    ASSERT_TRUE(pc.device) << pc.error;
    // The short timeout goes in first and the case's own settings after it, so that a case can
    // replace or remove it.
    std::vector<std::string> more = {"ORVO_TIMEOUT=0.2"};
    more.insert(more.end(), c.more.begin(), c.more.end());
    Finished run = pc.probe({"--device", c.port}, c.ports, more);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(c.says));
    EXPECT_EQ(run.err, "");
    // Compared in full for the failing ports too: an error in a read or write must not cut the
    // sequence short before the port is given back.
    EXPECT_EQ(pc.log(), c.log);
    EXPECT_TRUE(pc.linesReleased());
    // Only silence has to last the whole timeout; a port that fails may end the probe sooner.
    // There is no upper bound, so a busy machine that makes the run longer does not fail the test.
    if (c.status == kNoDevice) {
      EXPECT_GE(run.seconds, c.waits);
    }
  }
}

// ORVO_LINK set but empty names no link: the ports are listed as without it.
TEST(OrvoprobeSimulated, AnEmptyOrvoLinkCountsAsUnset) {
  SimulatedPc pc;
  ASSERT_TRUE(pc.device) << pc.error;
  // The reference run: pc.env removes ORVO_LINK, so this is the listing with the variable truly
  // absent.
  Finished unset = pc.probe({}, "0:0x378");
  // env(1) sets it empty: to the test's own runner, "NAME=" removes NAME.
  std::vector<std::string> argv = {"/usr/bin/env", "ORVO_LINK=", program("orvoprobe_simulated")};
  Finished empty = runProgram(argv, pc.env("0:0x378"));
  EXPECT_EQ(empty.status, kUsable) << empty.out << empty.err;
  EXPECT_EQ(empty.out, unset.out);
  // Equal outputs alone would also pass if both runs went wrong in the same way, so the listing
  // itself is checked once.
  EXPECT_THAT(empty.out, HasSubstr("/dev/parport0 at 0x378: this user can open and claim it"));
}

// Runs the probe once for each pair of port kind and signal, 2 * 8 = 16 runs, each with a fresh
// wire and log. The test never answers on the wire, and the run relies on ORVO_TIMEOUT=0 not
// ending the ready check by itself, so that the signal is what ends the probe.
TEST(OrvoprobeSimulated, EachEndingSignalReleasesTheLinesFirst) {
  // Over ppdev, and over direct I/O where the kernel has no port.
  for (const char* ports : {"0:0x378", ""}) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
      // The first character of an empty text is its terminating zero, so *ports is false for the
      // direct I/O round.
      SCOPED_TRACE(std::string(*ports ? "ppdev, " : "direct I/O, ") + strsignal(signal));
      SimulatedPc pc;
      ASSERT_TRUE(pc.device) << pc.error;
      Process probe({program("orvoprobe_simulated"), "--device", "0x378"},
                    pc.env(ports, {"ORVO_TIMEOUT=0"}));
      // The ready check is under way once the probe pulls a line.
      ASSERT_TRUE(awaitPull(*pc.device));
      // Sent only after a pull was seen. Earlier, the lines might still be released from the
      // start, and finding them released at the end would prove nothing.
      probe.signal(signal);
      Finished ended = probe.finish();
      // The usual shell convention for an end by signal: SIGINT, number 2, gives 130 and SIGTERM,
      // number 15, gives 143.
      EXPECT_EQ(ended.status, 128 + signal) << ended.out << ended.err;
      // Checked after finish() has returned, so the drive read here is the last one the probe
      // made.
      EXPECT_TRUE(pc.linesReleased());
      EXPECT_THAT(logOf(pc.dir), Not(HasSubstr("violation")));
    }
  }
}

}  // namespace
