// A device that misbehaves on purpose: each of orvosim's faults against each
// sender.  A sender ends within its time-out with status 2 and names the
// exchange, or, where the fault is one the protocol cannot see, completes;
// the lines are released either way, and orvosim says what it did.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "tests/container_builder.h"
#include "tests/process.h"
#include "wire/wire.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The PC's drive as it was last published on the wire open as fd.
std::uint8_t lastPcDrive(int fd) {
  unsigned char map[wire::kFileSize] = {};
  if (pread(fd, map, sizeof map, 0) != static_cast<ssize_t>(sizeof map)) return 0;
  std::uint32_t count = 0;
  std::memcpy(&count, map + wire::kPcCountOffset, sizeof count);
  return count == 0 ? wire::kReleased : map[wire::kPcRingOffset + (count - 1) % wire::kRingSize];
}

enum SenderIndex { Kadrix, Peloran };

struct Sender {
  const char* name;
  SenderIndex index;
  std::vector<unsigned char> (*input)();
};

void PrintTo(const Sender& sender, std::ostream* out) { *out << sender.name; }

// Packets, kadrix: 1 and 2 ready checks, 3 send request, 4 acknowledge,
// 5 data, 6 end.  peloran: 1 to 3 ready checks, 4 send request,
// 5 acknowledge, 6 data, 7 end.
const Sender kSenders[] = {
    {"kadrix", Kadrix, [] { return patternBytes(10); }},
    {"peloran", Peloran, [] { return container({{"APP", patternBytes(10)}}); }},
};

struct Outcome {
  std::string value;     // the option's value for this sender
  const char* exchange;  // the exchange the sender names; null when it completes
};

struct Fault {
  const char* what;
  const char* option;
  Outcome outcomes[2];   // kadrix, peloran
  const char* says;      // orvosim's line on what it did
  int deviceStatus;      // when orvosim ends by itself; else the test ends it
};

constexpr int kEndedByTest = -1;

const Fault kFaults[] = {
    {"stall for good", "--stall", {{"packet:1", "ready check"}, {"packet:1", "ready check"}},
     "stalls for good", kEndedByTest},
    {"stall longer than the sender waits", "--stall",
     {{"byte:30,3", "data packet"}, {"byte:30,3", "send request"}}, "stalls for 3 s", kEndedByTest},
    {"stall shorter than the sender waits", "--stall",
     {{"packet:2,0.3", nullptr}, {"packet:2,0.3", nullptr}}, "stalls for 0.3 s", 0},
    {"bits slower than the sender waits", "--slow-bits",
     {{"packet:2,1500", "ready check"}, {"packet:2,1500", "ready check"}},
     "answers every bit 1500 ms late", kEndedByTest},
    {"bits a little slow", "--slow-bits", {{"byte:0,1", nullptr}, {"byte:0,1", nullptr}},
     "answers every bit 1 ms late", 0},
    {"vanish", "--vanish", {{"packet:5", "data packet"}, {"packet:5", "data packet"}},
     "vanishes, lines released as if unplugged", 1},
    {"one-bit line stuck", "--stuck-line",
     {{"byte:4,one", "ready check"}, {"byte:4,one", "ready check"}},
     "holds the one-bit line asserted", kEndedByTest},
    {"zero-bit line stuck", "--stuck-line",
     {{"packet:5,zero", "data packet"}, {"packet:5,zero", "data packet"}},
     "holds the zero-bit line asserted", kEndedByTest},
    {"both lines stuck", "--stuck-line",
     {{"packet:3,both", "send request"}, {"packet:3,both", "ready check"}},
     "holds both lines asserted", kEndedByTest},
    {"reply too short", "--reply-length",
     {{"packet:1,2", "ready check"}, {"packet:1,2", "ready check"}},
     "answers the ready check with 2 reply bytes instead of 4", kEndedByTest},
    {"reply too long", "--reply-length",
     {{"packet:1,6", "ready check"}, {"packet:1,6", "ready check"}},
     "answers the ready check with 6 reply bytes instead of 4", kEndedByTest},
    {"last reply too short", "--reply-length",
     {{"packet:6,2", "end-of-transmission packet"}, {"packet:7,2", "end-of-transmission packet"}},
     "answers the end-of-transmission packet with 2 reply bytes", 0},
    // The sender reads its 4 bytes and is done: nothing can see the rest.
    {"last reply too long", "--reply-length", {{"packet:6,8", nullptr}, {"packet:7,8", nullptr}},
     "answers the end-of-transmission packet with 8 reply bytes", kEndedByTest},
    {"noise in the other status bits", "--noise", {{"byte:0,7", nullptr}, {"byte:0", nullptr}},
     "sets random values in status bits 0-3, 6 and 7", 0},
};

class DeviceFaults : public ::testing::TestWithParam<Sender> {};

TEST_P(DeviceFaults, EachFault) {
  const Sender& sender = GetParam();
  for (const Fault& fault : kFaults) {
    const Outcome& expected = fault.outcomes[sender.index];
    TempDir dir;
    writeFile(dir.path("input"), sender.input());
    std::string wirePath = dir.path("wire");
    Process device({program("orvosim"), "--timeout", "10", fault.option, expected.value, wirePath});
    ASSERT_TRUE(contains(device.readLine(), "waiting on")) << fault.what;
    int fd = open(wirePath.c_str(), O_RDONLY | O_CLOEXEC);
    Finished run = runProgram({program(sender.name), dir.path("input")},
                              {"ORVO_LINK=" + wirePath, "ORVO_TIMEOUT=1"}, 30);
    std::uint8_t pcDrive = lastPcDrive(fd);
    close(fd);
    if (fault.deviceStatus == kEndedByTest) device.signal(SIGTERM);
    Finished ended = device.finish(30);

    SCOPED_TRACE(std::string(fault.what) + " (" + fault.option + " " + expected.value + ")\n" +
                 "sender:\n" + run.err + "orvosim:\n" + ended.out + ended.err);
    if (expected.exchange != nullptr) {
      EXPECT_EQ(run.status, 2);
      EXPECT_TRUE(contains(run.err, std::string("no answer from the device to the ") +
                                        expected.exchange + " within 1 s"));
    } else {
      EXPECT_EQ(run.status, 0);
    }
    EXPECT_EQ(pcDrive, wire::kReleased) << "the sender leaves the lines released";
    EXPECT_TRUE(contains(ended.out, std::string("orvosim: fault: ") + fault.says));
    if (fault.deviceStatus == kEndedByTest)
      EXPECT_EQ(ended.status, 128 + SIGTERM) << "orvosim was still there";
    else
      EXPECT_EQ(ended.status, fault.deviceStatus);
    EXPECT_FALSE(fileExists(wirePath));
  }
}

INSTANTIATE_TEST_SUITE_P(BothSenders, DeviceFaults, ::testing::ValuesIn(kSenders),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
