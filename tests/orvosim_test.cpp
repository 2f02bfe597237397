#include <gtest/gtest.h>

#include <functional>

#include "link/backends.h"
#include "link/console.h"
#include "link/driver.h"
#include "link/packet.h"
#include "tests/process.h"
#include "wire/lines.h"

namespace {

constexpr int kValid = 0;
constexpr int kInvalid = 1;

// Plays a sender that goes wrong, in this process, against orvosim.
Finished deviceFacing(const std::function<void(Link&)>& sender) {
  TempDir dir;
  Process device({program("orvosim"), "--timeout", "1", dir.path("wire")});
  EXPECT_NE(device.readLine().find("waiting on"), std::string::npos);
  std::string error;
  auto port = openPortBackend(0x378, dir.path("wire"), error);
  EXPECT_TRUE(port) << error;
  if (port) {
    // Longer than orvosim's own limit, so that it is orvosim that gives up.
    Link link(std::move(port), {2, 2});
    releaseLines();
    try {
      sender(link);
    } catch (const LinkTimeout&) {
      // The device gave up on this sender first: that is what is tested.
    }
  }
  return device.finish();
}

ProgressConsole quiet;

void packet(Link& link, Step step, std::uint8_t machineId) {
  headerOnlyExchange(link, quiet, step, machineId);
}

// What follows the first ready check when a system image is announced.
void afterFirstReady(Link& link, std::uint32_t size, int readyChecks = SYSTEM_IMAGE_READY_CHECKS) {
  for (int check = 1; check < readyChecks; ++check) packet(link, Step::Ready, 0x08);
  const std::uint8_t noName[1] = {0};
  sendRequest(link, quiet, 0x08, size, TYPE_SYSTEM_IMAGE, noName);
  readReply(link, quiet, Step::Request);
  packet(link, Step::RequestAck, 0x88);
}

void opening(Link& link, std::uint32_t size, int readyChecks = SYSTEM_IMAGE_READY_CHECKS) {
  packet(link, Step::FirstReady, 0x00);
  afterFirstReady(link, size, readyChecks);
}

void applicationOpening(Link& link, std::uint32_t size, int readyChecks) {
  packet(link, Step::FirstReady, 0x00);
  for (int check = 1; check < readyChecks; ++check) packet(link, Step::Ready, 0x08);
  const std::uint8_t name[2] = {1, 'A'};
  sendRequest(link, quiet, 0x08, size, TYPE_APPLICATION, name);
  readReply(link, quiet, Step::Request);
  packet(link, Step::RequestAck, 0x08);
}

// The first ready check, whose first bit (a 0-bit) starts with both lines
// pulled: the device reads every drive in turn, so it sees both.
void firstReadyPullingBothLines(Link& link) {
  PortBackend& port = link.port();
  for (int i = 0; i < 8; ++i) {
    if (i == 0) port.writeData(0);
    port.writeData(lines::kPullZeroBitLine);
    Wait1(lines::kOneBitLine);
    port.writeData(lines::kReleased);
    Wait2(lines::kOneBitLine);
  }
  for (std::uint8_t Octet : {CMD_READY, std::uint8_t{0}, std::uint8_t{0}}) sendOrvo(Octet);
  readReply(link, quiet, Step::FirstReady);
}

void dataPacket(Link& link, const std::vector<unsigned char>& data, std::uint16_t checkSumOffset = 0) {
  sendHeader(link, quiet, Step::Data, 0x88, static_cast<std::uint16_t>(data.size()));
  std::uint16_t CheckSum = 0;
  for (unsigned char byte : data) CheckSum = addToCheckSum(CheckSum, sendOrvo(byte));
  sendCheckSum(quiet, static_cast<std::uint16_t>(CheckSum + checkSumOffset));
  readReply(link, quiet, Step::Data);
}

TEST(OrvosimChecks, ReportsWhatTheSenderGotWrong) {
  const auto data = patternBytes(300);
  struct Case {
    const char* what;
    std::function<void(Link&)> sender;
    const char* says;
    int status;
  };
  const Case cases[] = {
      {"a valid transfer",
       [&](Link& l) { opening(l, 300); dataPacket(l, data); packet(l, Step::End, 0x88); },
       "transfer complete", kValid},
      {"a bad checksum",
       [&](Link& l) { opening(l, 300); dataPacket(l, data, 1); packet(l, Step::End, 0x88); },
       "violation: bad checksum on data packet 1", kInvalid},
      {"a checksum wrong only in its high byte",
       [&](Link& l) { opening(l, 300); dataPacket(l, data, 0x100); packet(l, Step::End, 0x88); },
       "violation: bad checksum on data packet 1", kInvalid},
      {"one ready check too many for a system image",
       [&](Link& l) { opening(l, 300, 3); dataPacket(l, data); packet(l, Step::End, 0x88); },
       "3 ready checks before the send request of a system image instead of 2", kInvalid},
      {"one ready check too many for an application",
       [&](Link& l) {
         applicationOpening(l, 300, 4);
         dataPacket(l, data);
         packet(l, Step::End, 0x88);
       },
       "4 ready checks before the send request of a application instead of 3", kInvalid},
      {"both lines pulled at once",
       [&](Link& l) {
         firstReadyPullingBothLines(l);
         afterFirstReady(l, 300);
         dataPacket(l, data);
         packet(l, Step::End, 0x88);
       },
       "violation: the sender pulled both lines at once", kInvalid},
      {"a wrong machine ID",
       [&](Link& l) { opening(l, 300); dataPacket(l, data); packet(l, Step::End, 0x08); },
       "end-of-transmission packet with machine ID 0x08 instead of 0x88", kInvalid},
      {"a first ready check with the request ID", [&](Link& l) { packet(l, Step::FirstReady, 0x08); },
       "ready check with machine ID 0x08 instead of 0x00", kInvalid},
      {"data before the send request",
       [&](Link& l) { packet(l, Step::FirstReady, 0x00); dataPacket(l, data); },
       "data packet (command ID 0x15) while waiting for a ready check or the send request", kInvalid},
      {"fewer bytes than announced",
       [&](Link& l) { opening(l, 1000); dataPacket(l, data); packet(l, Step::End, 0x88); },
       "300 bytes received, fewer than the 1000 announced", kInvalid},
      {"one ready check too few for an application",
       [&](Link& l) {
         packet(l, Step::FirstReady, 0x00);
         packet(l, Step::Ready, 0x08);
         const std::uint8_t name[2] = {1, 'A'};
         sendRequest(l, quiet, 0x08, 0, TYPE_APPLICATION, name);
         readReply(l, quiet, Step::Request);
       },
       "2 ready checks before the send request of a application instead of 3", kInvalid},
      {"a sender that stops halfway", [&](Link& l) { opening(l, 300); }, "transfer incomplete",
       kInvalid},
      {"garbage", [&](Link&) { for (unsigned char byte : patternBytes(64, 9)) sendOrvo(byte); },
       "transfer incomplete", kInvalid},
  };
  for (const Case& c : cases) {
    Finished device = deviceFacing(c.sender);
    EXPECT_NE(device.out.find(c.says), std::string::npos) << c.what << ":\n" << device.out;
    EXPECT_EQ(device.status, c.status) << c.what << ":\n" << device.out;
  }
}

}  // namespace
