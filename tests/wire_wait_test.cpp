// What the waits on a wire cost: a side waiting on the other sleeps, and
// takes next to no processor time however long the other keeps it waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <csignal>

#include "tests/joined_rows.h"
#include "tests/process.h"
#include "tests/senders.h"

using ::testing::HasSubstr;

namespace {

// The processor time that a second and a half of waiting may take, with the
// program's start and a short transfer: a wait that sleeps for the longest
// pause looks a few dozen times a second and takes next to none, a few
// hundredths of a second under the sanitizers; one that looks a thousand
// times as often takes more than three times this.
constexpr double kWaitSeconds = 1.5;
constexpr double kMostCpuSeconds = 0.1;

// The waits are the same for both senders.
const Sender& kSender = kSenders[Peloran];

TEST(WireWait, OrvosimWaitingForASenderSleeps) {
  TempDir dir;
  Finished waited = runProgram(
      {program("orvosim"), "--first-wait", std::to_string(kWaitSeconds), dir.path("wire")});
  EXPECT_EQ(waited.status, 1) << waited.out << waited.err;
  EXPECT_LT(waited.cpuSeconds, kMostCpuSeconds);
}

// The device stops answering for good after the first packet: the sender
// waits for its reply until its time-out.
TEST(WireWait, ASenderWaitingOnASilentDeviceSleeps) {
  TempDir dir;
  writeFile(dir.path("input"), kSender.input(10));
  Process device({program("orvosim"), "--stall", "packet:1", dir.path("wire")});
  ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
  Finished waited =
      runProgram({program(kSender.name), dir.path("input")},
                 {"ORVO_LINK=" + dir.path("wire"), "ORVO_TIMEOUT=" + std::to_string(kWaitSeconds)});
  EXPECT_EQ(waited.status, 2) << waited.err;
  EXPECT_THAT(joinedRows(waited.err), HasSubstr("no answer from the device"));
  EXPECT_LT(waited.cpuSeconds, kMostCpuSeconds);
  device.signal(SIGTERM);
  device.finish();
}

// The first processor this process may run on.
int firstAllowedProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  for (int processor = 0; processor < CPU_SETSIZE; ++processor)
    if (CPU_ISSET(processor, &allowed)) return processor;
  return 0;
}

// Both sides on one processor, the device stalled for a while in the middle
// of the transfer: the sender hands the processor over once, then sleeps.
TEST(WireWait, OnOneProcessorASenderWaitingOnAStalledDeviceSleeps) {
  const Start oneProcessor{.processor = firstAllowedProcessor()};
  TempDir dir;
  writeFile(dir.path("input"), kSender.input(100));
  Process device(
      {program("orvosim"), "--stall", "packet:3," + std::to_string(kWaitSeconds), dir.path("wire")},
      {}, oneProcessor);
  ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
  Finished sent = runProgram({program(kSender.name), dir.path("input")},
                             {"ORVO_LINK=" + dir.path("wire")}, 60, oneProcessor);
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_GE(sent.seconds, kWaitSeconds) << "the device stalled";
  EXPECT_LT(sent.cpuSeconds, kMostCpuSeconds);
  Finished played = device.finish();
  EXPECT_EQ(played.status, 0) << played.out;
}

}  // namespace
