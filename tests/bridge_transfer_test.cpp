// kadrix and peloran through the bridge: the real programs open the
// simulated bridge's terminal as they would /dev/ttyUSB0, and orvosim's own
// device, with its checks, faults and pace, sits on the bridge's pins.
// Every case also checks that the bridge leaves no line pulled.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "tests/bridge_rig.h"
#include "tests/device_faults.h"
#include "tests/joined_rows.h"
#include "tests/probe_rows.h"
#include "tests/process.h"
#include "tests/senders.h"
#include "tests/terminal_settings.h"

using ::testing::HasSubstr;

namespace {

struct BridgeTransfer {
  Finished sender;
  Finished device;
  std::string linesAtEnd;
};

// Runs the sender through the bridge to orvosim (its options before the
// wire), and collects both.
BridgeTransfer sendThroughBridge(BridgeRig& rig, const Sender& sender, const std::string& input,
                                 const std::vector<std::string>& deviceOptions,
                                 const std::vector<std::string>& env = {}) {
  BridgeTransfer run;
  rig.startDevice(deviceOptions);
  run.sender = runProgram({program(sender.name), input, rig.port()}, env);
  run.device = rig.finishDevice();
  run.linesAtEnd = rig.lines();
  return run;
}

// The same transfer on the virtual link, for what the sender prints.
Transfer sendOnTheWire(const TempDir& dir, const Sender& sender, const std::string& input) {
  return runTransfer(dir, {program(sender.name), input, "0x378"}, {"--save", dir.path("saved")});
}

struct WholeCase {
  SenderIndex sender;
  std::size_t size;
};

class BridgeWholeTransfer : public ::testing::TestWithParam<WholeCase> {};

// Exact, across a block's end, and printing what it prints on a port.
TEST_P(BridgeWholeTransfer, TheDeviceGetsEveryByte) {
  const Sender& sender = kSenders[GetParam().sender];
  TempDir dir;
  writeFile(dir.path("input"), sender.input(GetParam().size));
  BridgeRig rig(dir);
  ASSERT_TRUE(rig.started());
  std::string asFound = makeUsersTerminal(rig.port());
  BridgeTransfer run =
      sendThroughBridge(rig, sender, dir.path("input"), {"--save", dir.path("saved")});
  EXPECT_EQ(terminalSettings(rig.port()), asFound) << "the port is left as it was found";
  EXPECT_EQ(run.sender.status, 0) << run.sender.err;
  EXPECT_EQ(run.device.status, 0) << run.device.out << run.device.err << run.sender.err;
  EXPECT_EQ(readFile(dir.path("saved")), senderObject(GetParam().size));
  EXPECT_EQ(run.linesAtEnd, "lines: released");

  TempDir wireDir;
  writeFile(wireDir.path("input"), sender.input(GetParam().size));
  Transfer onWire = sendOnTheWire(wireDir, sender, wireDir.path("input"));
  EXPECT_EQ(run.sender.out, onWire.sender.out) << "the console is that of the other ports";
}

INSTANTIATE_TEST_SUITE_P(BothSenders, BridgeWholeTransfer,
                         ::testing::Values(WholeCase{Kadrix, 10}, WholeCase{Peloran, 10},
                                           WholeCase{Kadrix, 65530}, WholeCase{Peloran, 70000}),
                         [](const auto& info) {
                           return std::string(kSenders[info.param.sender].name) + "_" +
                                  std::to_string(info.param.size) + "Bytes";
                         });

class BridgeSender : public ::testing::TestWithParam<Sender> {};

// Held to real time: the device's pace is the wall's, and so must the
// bridge's waits be.
TEST_P(BridgeSender, APacedDeviceGetsEveryByte) {
  TempDir dir;
  writeFile(dir.path("input"), GetParam().input(300));
  BridgeRig rig(dir, {"--real-time"});
  ASSERT_TRUE(rig.started());
  BridgeTransfer run = sendThroughBridge(rig, GetParam(), dir.path("input"),
                                         {"--pace", "100", "--save", dir.path("saved")});
  EXPECT_EQ(run.sender.status, 0) << run.sender.err;
  EXPECT_EQ(run.device.status, 0) << run.device.out << run.device.err << run.sender.err;
  EXPECT_EQ(readFile(dir.path("saved")), senderObject(300));
  EXPECT_EQ(run.linesAtEnd, "lines: released");
}

TEST_P(BridgeSender, ABoardThatResetsOnOpenGetsEveryByte) {
  TempDir dir;
  writeFile(dir.path("input"), GetParam().input(1000));
  BridgeRig rig(dir, {"--reset-on-open"});
  ASSERT_TRUE(rig.started());
  BridgeTransfer run =
      sendThroughBridge(rig, GetParam(), dir.path("input"), {"--save", dir.path("saved")});
  EXPECT_EQ(run.device.status, 0) << run.device.out << run.device.err << run.sender.err;
  EXPECT_EQ(readFile(dir.path("saved")), senderObject(1000));
  EXPECT_EQ(run.linesAtEnd, "lines: released");
}

// Against every fault, a sender ends within its time-out with status 2
// and names the exchange, or completes where the protocol cannot see the
// fault, as on the virtual link; the bridge leaves no line pulled.
TEST_P(BridgeSender, EachFaultOfTheDevice) {
  const Sender& sender = GetParam();
  for (const InjectedFault& fault : kFaults) {
    const Outcome& expected = fault.outcomes[sender.index];
    TempDir dir;
    writeFile(dir.path("input"), sender.input(10));
    // Held to real time: the bridge's waits are then as long as the
    // device's stalls, both on the wall's clock.
    BridgeRig rig(dir, {"--real-time"});
    ASSERT_TRUE(rig.started());
    rig.startDevice({"--timeout", "10", fault.option, expected.value});
    Finished run =
        runProgram({program(sender.name), dir.path("input"), rig.port()}, {"ORVO_TIMEOUT=1"});
    if (fault.deviceStatus == kEndedByTest) rig.device().signal(SIGTERM);
    Finished device = rig.finishDevice();
    SCOPED_TRACE(std::string(fault.what) + " (" + fault.option + " " + expected.value + ")\n" +
                 "sender:\n" + run.err + "orvosim:\n" + device.out + device.err);
    if (expected.exchange != nullptr) {
      EXPECT_EQ(run.status, 2);
      EXPECT_THAT(joinedRows(run.err), HasSubstr(std::string("no answer from the device to the ") +
                                                 expected.exchange + " within 1 s"));
    } else {
      EXPECT_EQ(run.status, 0);
    }
    EXPECT_THAT(device.out, HasSubstr(std::string("orvosim: fault: ") + fault.says));
    EXPECT_EQ(rig.lines(), "lines: released");
  }
}

// Killed in the middle of a transfer: by an ending signal, the sender's
// handler stops the bridge at once; killed outright, the bridge gives up
// within its own time-out.  The next sender starts clean either way.
TEST_P(BridgeSender, KilledMidTransferTheNextSenderStartsClean) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    writeFile(dir.path("input"), GetParam().input(200000));
    BridgeRig rig(dir);
    ASSERT_TRUE(rig.started());
    std::string asFound = makeUsersTerminal(rig.port());
    rig.startDevice({"--timeout", "2"});
    Process sender({program(GetParam().name), dir.path("input"), rig.port()}, {"ORVO_TIMEOUT=1"});
    // Its first progress figure: the data packet is going over.
    sender.readLine(60);
    sender.readLine(60);
    double killed = monotonicSeconds();
    sender.signal(signal);
    Finished ended = sender.finish(30);
    EXPECT_EQ(ended.status, 128 + signal);
    // The handler puts the port's settings back; nothing can on SIGKILL.
    if (signal != SIGKILL) {
      EXPECT_EQ(terminalSettings(rig.port()), asFound);
    }
    rig.finishDevice();
    EXPECT_EQ(rig.lines(), "lines: released");
    EXPECT_LT(monotonicSeconds() - killed, 10);

    writeFile(dir.path("small"), GetParam().input(100));
    BridgeTransfer next =
        sendThroughBridge(rig, GetParam(), dir.path("small"), {"--save", dir.path("saved")});
    EXPECT_EQ(next.device.status, 0) << next.sender.err << next.device.out;
    EXPECT_EQ(readFile(dir.path("saved")), senderObject(100));
    EXPECT_EQ(next.linesAtEnd, "lines: released");
  }
}

// A terminal that is no bridge, a user's own as often as not, is left as
// it was found.
TEST_P(BridgeSender, SilenceWhereTheFirmwareShouldBeSaysToFlashIt) {
  BareTerminal terminal;
  std::string port = terminal.port();
  std::string asFound = makeUsersTerminal(port);
  TempDir dir;
  writeFile(dir.path("input"), GetParam().input(10));
  Finished sender = runProgram({program(GetParam().name), dir.path("input"), port});
  EXPECT_EQ(sender.status, 2);
  EXPECT_THAT(joinedRows(sender.err),
              HasSubstr("no bridge answers on " + port + ": is its firmware flashed? To flash it"));
  EXPECT_EQ(terminalSettings(port), asFound);
}

// While it waits for a hello, as when it is done.
TEST_P(BridgeSender, EndedWhileItWaitsForAHelloItLeavesTheTerminalAsFound) {
  BareTerminal terminal;
  std::string asFound = makeUsersTerminal(terminal.port());
  TempDir dir;
  writeFile(dir.path("input"), GetParam().input(10));
  Process sender({program(GetParam().name), dir.path("input"), terminal.port()});
  // The 0 and the version request: the settings are the bridge's now.
  EXPECT_EQ(terminal.readFromHost(7), 7u);
  sender.signal(SIGTERM);
  EXPECT_EQ(sender.finish(30).status, 128 + SIGTERM);
  EXPECT_EQ(terminalSettings(terminal.port()), asFound);
}

TEST_P(BridgeSender, AFirmwareOfAnotherVersionIsRefused) {
  TempDir dir;
  writeFile(dir.path("input"), GetParam().input(10));
  BridgeRig rig(dir, {}, ORVO_BRIDGE_FUTURE_FIRMWARE);
  ASSERT_TRUE(rig.started());
  std::string asFound = makeUsersTerminal(rig.port());
  Finished sender = runProgram({program(GetParam().name), dir.path("input"), rig.port()});
  EXPECT_EQ(terminalSettings(rig.port()), asFound);
  EXPECT_EQ(sender.status, 2);
  EXPECT_THAT(joinedRows(sender.err), HasSubstr("speaks version 99 of the bridge's protocol"));
  EXPECT_THAT(joinedRows(sender.err), HasSubstr("orvobridge.hex"));
  EXPECT_EQ(rig.lines(), "lines: released");
}

// orvoprobe takes the bridge's port as it takes a parallel port's, and
// shows the device's pace as the bridge measured it.
TEST(BridgeProbe, ChecksTheBridgeAndTheDeviceBehindIt) {
  TempDir dir;
  BridgeRig rig(dir);
  ASSERT_TRUE(rig.started());
  rig.startDevice({"--pace", "50"});
  Finished probe = runProgram({program("orvoprobe"), "--device", rig.port()});
  rig.device().signal(SIGTERM);
  rig.finishDevice();
  EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
  EXPECT_THAT(unfolded(probe.out),
              HasSubstr("Port " + rig.port() + ": the bridge on " + rig.port()));
  EXPECT_THAT(probe.out, HasSubstr("Lines at rest: both released"));
  EXPECT_THAT(probe.out, HasSubstr("answered the ready check"));
  EXPECT_THAT(probe.out, HasSubstr("Device pace: slowest reaction"));
  EXPECT_EQ(rig.lines(), "lines: released");
}

TEST(BridgeProbe, ATerminalWithoutABridgeIsLeftAsFound) {
  BareTerminal terminal;
  std::string asFound = makeUsersTerminal(terminal.port());
  Finished probe = runProgram({program("orvoprobe"), terminal.port()});
  EXPECT_EQ(probe.status, 2) << probe.out << probe.err;
  EXPECT_THAT(unfolded(probe.out + probe.err),
              HasSubstr("no bridge answers on " + terminal.port()));
  EXPECT_EQ(terminalSettings(terminal.port()), asFound);
}

INSTANTIATE_TEST_SUITE_P(BothSenders, BridgeSender, ::testing::ValuesIn(kSenders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
