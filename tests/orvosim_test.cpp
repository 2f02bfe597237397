#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "link/backends.h"
#include "link/driver.h"
#include "link/packet.h"
#include "tests/process.h"

namespace {

// Plays a sender that goes wrong, in this process, against orvosim.
Finished deviceFacing(const std::function<void()>& sender) {
  TempDir dir;
  Process device({program("orvosim"), "--timeout", "1", dir.path("wire")});
  EXPECT_NE(device.readLine().find("waiting on"), std::string::npos);
  setenv("ORVO_LINK", dir.path("wire").c_str(), 1);
  std::string error;
  auto port = openPortBackend(0x378, error);
  unsetenv("ORVO_LINK");
  EXPECT_TRUE(port) << error;
  if (port) {
    linkPort = port.get();
    setLinkTimeouts(10, 10);
    releaseLines();
    ::testing::internal::CaptureStdout();
    try {
      sender();
    } catch (const LinkTimeout&) {
      // The device gave up on this sender first: that is what is tested.
    }
    ::testing::internal::GetCapturedStdout();
    linkPort = nullptr;
  }
  port.reset();
  return device.finish();
}

void packet(std::uint8_t machineId, std::uint8_t commandId) {
  sendHeader(machineId, commandId, 0, Trace::Quiet);
  readReply(commandId, Trace::Quiet);
}

void opening(std::uint32_t size) {
  packet(0x00, CMD_READY);
  packet(0x08, CMD_READY);
  const std::uint8_t noName[1] = {0};
  sendRequest(0x08, size, TYPE_SYSTEM_IMAGE, noName, Trace::Quiet);
  readReply(CMD_REQUEST, Trace::Quiet);
  sendHeader(0x88, CMD_ACK, 0, Trace::Quiet);
}

void dataPacket(const std::vector<unsigned char>& data, std::uint16_t checkSumOffset = 0) {
  sendHeader(0x88, CMD_DATA, static_cast<std::uint16_t>(data.size()), Trace::Quiet);
  std::uint16_t CheckSum = sendHalf(data.data(), static_cast<std::int32_t>(data.size()), 0, 0);
  sendCheckSum(static_cast<std::uint16_t>(CheckSum + checkSumOffset), Trace::Quiet);
  readReply(CMD_DATA, Trace::Quiet);
}

TEST(OrvosimChecks, ReportsWhatTheSenderGotWrong) {
  const auto data = patternBytes(300);
  struct Case {
    const char* what;
    std::function<void()> sender;
    const char* says;
  };
  const Case cases[] = {
      {"a valid transfer", [&] { opening(300); dataPacket(data); packet(0x88, CMD_END); },
       "transfer complete"},
      {"a bad checksum", [&] { opening(300); dataPacket(data, 1); packet(0x88, CMD_END); },
       "violation: bad checksum on data packet 1"},
      {"a wrong machine ID", [&] { opening(300); dataPacket(data); packet(0x08, CMD_END); },
       "end-of-transmission packet with machine ID 0x08 instead of 0x88"},
      {"a first ready check with the request ID", [&] { packet(0x08, CMD_READY); },
       "ready check with machine ID 0x08 instead of 0x00"},
      {"data before the send request", [&] { packet(0x00, CMD_READY); dataPacket(data); },
       "data packet (command ID 0x15) while waiting for a ready check or the send request"},
      {"fewer bytes than announced", [&] { opening(1000); dataPacket(data); packet(0x88, CMD_END); },
       "300 bytes received, fewer than the 1000 announced"},
      {"one ready check too few for an application",
       [&] {
         packet(0x00, CMD_READY);
         packet(0x08, CMD_READY);
         const std::uint8_t name[2] = {1, 'A'};
         sendRequest(0x08, 0, TYPE_APPLICATION, name, Trace::Quiet);
         readReply(CMD_REQUEST, Trace::Quiet);
       },
       "2 ready checks before the send request of a application instead of 3"},
      {"a sender that stops halfway", [&] { opening(300); }, "transfer incomplete"},
      {"garbage", [&] { for (unsigned char byte : patternBytes(64, 9)) sendOrvo(byte); },
       "transfer incomplete"},
  };
  for (const Case& c : cases) {
    Finished device = deviceFacing(c.sender);
    EXPECT_NE(device.out.find(c.says), std::string::npos) << c.what << ":\n" << device.out;
    EXPECT_EQ(device.status, std::string(c.says) == "transfer complete" ? 0 : 1) << c.what;
    EXPECT_LT(device.status, 128) << c.what << ": orvosim must never crash";
  }
}

}  // namespace
