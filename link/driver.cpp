#include "link/driver.h"

#include <cstdio>
#include <climits>
#include <cstdlib>
#include <ctime>

std::uint16_t OUT_PORT = 0;
std::uint16_t IN_PORT = 0;
const std::uint8_t Bits[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
PortBackend* linkPort = nullptr;
const char* linkExchange = "ready check";

namespace {

constexpr std::uint8_t kOneBitLine = 0x20;   // status bit read 0 while asserted
constexpr std::uint8_t kZeroBitLine = 0x10;
constexpr std::uint8_t kBothLines = kOneBitLine | kZeroBitLine;
constexpr std::uint8_t kDriveOne = 2;
constexpr std::uint8_t kDriveZero = 1;
constexpr std::uint8_t kReleaseBoth = 3;

// The clock is read once every this many polls, so that a wait that ends
// quickly costs nothing but port reads.
constexpr std::uint32_t kPollsPerClockRead = 4096;

double firstAnswerLimit = 5;
double laterLimit = 30;
bool deviceAnswered = false;

double nowSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

[[noreturn]] void giveUp(double limit) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", limit);
  throw LinkTimeout(std::string("no answer from the device to the ") + linkExchange +
                    " within " + seconds + " s: " + linkPort->noAnswerHint());
}

// Polls the status register until done(status) holds.  The wait gives up
// after its time limit; the clock is only read every few thousand polls.
template <typename Done>
void pollUntil(Done done) {
  std::uint32_t polls = 0;
  double started = 0;
  while (!done(linkPort->readStatus())) {
    if (++polls % kPollsPerClockRead != 0) continue;
    double limit = deviceAnswered ? laterLimit : firstAnswerLimit;
    if (limit <= 0) continue;
    if (started == 0) {
      started = nowSeconds();
    } else if (nowSeconds() - started >= limit) {
      giveUp(limit);
    }
  }
  deviceAnswered = true;
}

}  // namespace

void setLinkTimeouts(double firstAnswerSeconds, double laterSeconds) {
  firstAnswerLimit = firstAnswerSeconds;
  laterLimit = laterSeconds;
}

void setPort(const char* text) {
  if (text == nullptr) {
    OUT_PORT = 0x378;
  } else {
    long long value = std::strtoll(text, nullptr, 0);
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    OUT_PORT = static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFF);
  }
  IN_PORT = static_cast<std::uint16_t>(OUT_PORT + 1);
}

void releaseLines() { linkPort->writeData(kReleaseBoth); }

void Wait() { linkPort->settle(); }

void Wait1(std::uint8_t mask) {
  pollUntil([mask](std::uint8_t status) { return (status & mask) == 0; });
}

void Wait2(std::uint8_t mask) {
  pollUntil([mask](std::uint8_t status) { return (status & mask) != 0; });
}

std::uint8_t sendOrvo(std::uint8_t Octet) {
  for (int i = 0; i < 8; ++i) {
    bool one = (Octet & Bits[i]) != 0;
    std::uint8_t acknowledgment = one ? kZeroBitLine : kOneBitLine;
    linkPort->writeData(one ? kDriveOne : kDriveZero);
    Wait1(acknowledgment);
    linkPort->writeData(kReleaseBoth);
    Wait2(acknowledgment);
    Wait();
  }
  return Octet;
}

std::uint8_t getOrvo() {
  std::uint8_t byte = 0;
  for (int i = 0; i < 8; ++i) {
    pollUntil([](std::uint8_t status) { return (status & kBothLines) != kBothLines; });
    if ((linkPort->readStatus() & kBothLines) == kZeroBitLine) {
      byte |= Bits[i];
      linkPort->writeData(kDriveZero);
      Wait2(kOneBitLine);
    } else {
      linkPort->writeData(kDriveOne);
      Wait2(kZeroBitLine);
    }
    linkPort->writeData(kReleaseBoth);
    Wait();
  }
  return byte;
}
