// The port model behind QEMU, without QEMU: what the guest's driver reads
// back, and what the device makes of the lines.
#include "vm/port_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using lines::kPullOneBitLine;
using lines::kPullZeroBitLine;
using lines::kReleased;

TEST(PortRegisters, ReverseDirectionReadsTheLinesAndStopsDrivingThem) {
  PortRegisters port;
  PortLines device(port);
  port.writeData(0xA6);  // bit 0 clear: the one-bit line pulled
  EXPECT_EQ(port.readData(), 0xA6);
  EXPECT_EQ(device.pcLevel(), kPullOneBitLine);
  port.setReverse(true);
  EXPECT_EQ(port.readData(), 0xFF);
  EXPECT_EQ(device.pcLevel(), kReleased);
  port.setReverse(false);
  EXPECT_EQ(port.readData(), 0xA6);
  EXPECT_EQ(device.pcLevel(), kPullOneBitLine);
}

TEST(PortRegisters, StatusShowsBothEndsAndEveryShortReleaseOfTheDevice) {
  PortRegisters port;
  PortLines device(port);
  EXPECT_EQ(port.readStatus() & lines::kBothLines, lines::kBothLines);
  device.drive(kPullZeroBitLine);
  device.drive(kReleased);
  device.drive(kPullZeroBitLine);
  EXPECT_EQ(port.readStatus() & lines::kBothLines, lines::kOneBitLine);
  EXPECT_EQ(port.readStatus() & lines::kBothLines, lines::kBothLines);
  EXPECT_EQ(port.readStatus() & lines::kBothLines, lines::kOneBitLine);
  port.writeData(kPullOneBitLine);
  EXPECT_EQ(port.readStatus() & lines::kBothLines, 0);
}

TEST(PortLines, StartsFromTheLinesAsTheyStandNotFromTheBootProbe) {
  PortRegisters port;
  for (std::uint8_t probe : {0xAA, 0x55, 0x00, 0xFF, 0x02}) port.writeData(probe);
  PortLines device(port);
  EXPECT_EQ(device.pcDrive(), kPullOneBitLine);  // the level now, once
  port.writeData(kReleased);
  port.writeData(kPullZeroBitLine);
  EXPECT_EQ(device.pcDrive(), kReleased);
  EXPECT_EQ(device.pcDrive(), kPullZeroBitLine);
  EXPECT_EQ(device.pcDrive(), kPullZeroBitLine);
}

// A paced device takes levels, and after a late look reads on losslessly:
// from the level it took, not from what came before it.
TEST(PortLines, ALevelTakenCountsEverythingBeforeItAsRead) {
  PortRegisters port;
  PortLines device(port);
  port.writeData(kPullOneBitLine);
  port.writeData(kReleased);
  port.writeData(kPullZeroBitLine);
  EXPECT_EQ(device.pcLevel(), kPullZeroBitLine);
  port.writeData(kReleased);
  EXPECT_EQ(device.pcDrive(), kReleased);
  EXPECT_EQ(device.pcDrive(), kReleased);
}

// The device's wait sleeps on the guest's writes: a write, or the end of
// the case, must wake it at once rather than at the end of its sleep.
TEST(SleepingRing, ASleepingReaderWakesOnTheNextWriteAndOnTheEndOfTheCase) {
  constexpr double kLongerThanTheTest = 600;
  constexpr auto kBound = std::chrono::seconds(20);
  for (bool byWrite : {true, false}) {
    SCOPED_TRACE(byWrite ? "a write" : "the end of the case");
    SleepingRing ring;
    std::uint32_t cursor = ring.count();
    std::atomic<bool> released{false};
    auto woke = std::async(std::launch::async, [&] {
      // A wake for no reason, which a sleep may have, is not the write's.
      do ring.sleepPast(cursor, kLongerThanTheTest);
      while (byWrite && ring.count() == cursor && !released);
      return ring.count();
    });
    // However the test ends, the reader is let go rather than left asleep.
    struct Release {
      SleepingRing& ring;
      std::atomic<bool>& released;
      std::future<std::uint32_t>& woke;
      ~Release() {
        released = true;
        while (woke.valid() &&
               woke.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
          ring.wakeReader();
      }
    } release{ring, released, woke};
    auto started = std::chrono::steady_clock::now();
    while (!ring.readerAsleep() && std::chrono::steady_clock::now() - started < kBound)
      std::this_thread::yield();
    ASSERT_TRUE(ring.readerAsleep());
    if (byWrite)
      ring.publish(kPullOneBitLine);
    else
      ring.wakeReader();
    ASSERT_EQ(woke.wait_for(kBound), std::future_status::ready) << "it was not woken";
    EXPECT_EQ(woke.get(), byWrite ? cursor + 1 : cursor);
  }
}

}  // namespace
