// kadrix and peloran over the simulated ppdev and direct-I/O ports, with
// orvosim behind them checking what arrives.
#include "tests/joined_rows.h"
#include "tests/simulated_sender.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using namespace simulated_sender;

TEST_P(SimulatedSender, DeviceReceivesEveryByteUpToTheLargestRise) {
  struct Case {
    Backend backend;
    int rise;
    std::size_t size;
  };
  const Case cases[] = {
      {Backend::Ppdev, 0, 66000},
      {Backend::DirectIo, 0, 66000},
      {Backend::Ppdev, 1, 1500},
      {Backend::DirectIo, 3, 1500},
      {Backend::Ppdev, 16, 1500},
      {Backend::DirectIo, 16, 1500},
      {Backend::Ppdev, kReleaseReads, 600},
      {Backend::DirectIo, kReleaseReads, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.backend)) + ", rise " + std::to_string(c.rise));
    TempDir dir;
    Transfer run =
        transfer(dir, c.size, pc(dir, c.backend, {"ORVO_SIM_RISE=" + std::to_string(c.rise)}));
    EXPECT_EQ(run.sender.status, 0) << run.sender.err;
    EXPECT_EQ(run.sender.out.substr(0, run.sender.out.find('\n') + 1), "Using port : 0x378\n");
    EXPECT_EQ(run.device.status, 0) << run.device.out;
    EXPECT_EQ(readFile(dir.path("saved")), senderObject(c.size));
    // Data and status only while claimed, the lines released, then the port
    // given back: anything out of turn would be a violation in the log.
    EXPECT_EQ(logLines(dir), c.backend == Backend::Ppdev ? kPpdevSequence : kDirectIoSequence);
  }
}

// The device here notices the PC's release of its acknowledgment only once
// the line has risen: one that answered at once on the same line would
// hold it pulled and hide the rise, as fast as the scheduler lets it.
TEST_P(SimulatedSender, ARiseBeyondTheLargestBreaksTheTransfer) {
  TempDir dir;
  Transfer run =
      transfer(dir, 600,
               pc(dir, Backend::Ppdev,
                  {"ORVO_SIM_RISE=" + std::to_string(kReleaseReads + 1),
                   "ORVO_SIM_NOTICE=" + std::to_string(kReleaseReads + 8), "ORVO_TIMEOUT=1"}),
               {}, {"--timeout", "2"});
  EXPECT_FALSE(run.sender.status == 0 && run.device.status == 0 &&
               readFile(dir.path("saved")) == senderObject(600))
      << "a line slower than the pause after a bit allows went unnoticed";
  EXPECT_THAT(run.device.out, Not(HasSubstr("waiting on the first ready check")))
      << "the device must have been there to tell: " << run.device.out;
}

// A device with a pace of its own behind the port (ORVO_SIM_PACE,
// ORVO_SIM_NOTICE), and orvosim checking what it lets through.  The slower
// the device, the smaller the object, so that each case takes a second or
// two.
TEST_P(SimulatedSender, DeviceWithItsOwnPaceReceivesEveryByte) {
  struct Case {
    const char* setting;
    std::size_t size;
  };
  const Case cases[] = {
      {"ORVO_SIM_PACE=0", 300},   {"ORVO_SIM_PACE=2", 300},   {"ORVO_SIM_PACE=5", 300},
      {"ORVO_SIM_PACE=50", 100},  {"ORVO_SIM_PACE=500", 16},  {"ORVO_SIM_PACE=5,2", 300},
      {"ORVO_SIM_PACE=50,2", 60}, {"ORVO_SIM_NOTICE=1", 300}, {"ORVO_SIM_NOTICE=2", 300},
      {"ORVO_SIM_NOTICE=3", 300}, {"ORVO_SIM_NOTICE=4", 300}, {"ORVO_SIM_NOTICE=5", 300},
  };
  for (Backend backend : {Backend::Ppdev, Backend::DirectIo}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(backend)) + ", " + c.setting);
      TempDir dir;
      Transfer run = transfer(dir, c.size, pc(dir, backend, {c.setting}));
      EXPECT_EQ(run.sender.status, 0) << run.sender.err;
      EXPECT_EQ(run.device.status, 0) << run.device.out;
      EXPECT_EQ(readFile(dir.path("saved")), senderObject(c.size));
      EXPECT_EQ(logLines(dir), backend == Backend::Ppdev ? kPpdevSequence : kDirectIoSequence);
    }
  }
}

TEST_P(SimulatedSender, PortGivenByItsDeviceName) {
  TempDir dir;
  Transfer run =
      transfer(dir, 2000, pc(dir, Backend::DirectIo, {"ORVO_SIM_PORTS=0:0x378,1:0xd010"}),
               {"/dev/parport1"});
  EXPECT_EQ(run.sender.status, 0) << run.sender.err;
  EXPECT_EQ(run.sender.out.substr(0, run.sender.out.find('\n') + 1), "Using port : 0xd010\n");
  EXPECT_EQ(run.device.status, 0) << run.device.out;
  EXPECT_EQ(readFile(dir.path("saved")), senderObject(2000));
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
    Transfer run =
        transfer(dir, 4000, pc(dir, Backend::Ppdev, {std::string("ORVO_SIM_FAULTS=") + c.fault}),
                 {}, {"--timeout", "1"});
    EXPECT_EQ(run.sender.status, 2);
    EXPECT_THAT(joinedRows(run.sender.err), HasSubstr("the port /dev/parport0 failed"));
    EXPECT_THAT(joinedRows(run.sender.err), HasSubstr(c.says));
    EXPECT_THAT(joinedRows(run.sender.err), Not(HasSubstr("no answer from the device")));
    EXPECT_THAT(run.device.out, HasSubstr("transfer incomplete"));
    EXPECT_EQ(logLines(dir), kPpdevSequence);
  }
}

INSTANTIATE_TEST_SUITE_P(BothSenders, SimulatedSender, ::testing::ValuesIn(kSenders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
