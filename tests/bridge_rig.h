// A bridge in simulation for the tests: the built firmware in simavr
// (bridge/harness), its UART on a pseudo-terminal at a path of the test's,
// and orvosim's device on the wire its pins are tied to.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "tests/process.h"

// A bridge in simulation, with orvosim's device on its lines.
class BridgeRig {
 public:
  explicit BridgeRig(const TempDir& dir, const std::vector<std::string>& harnessOptions = {},
                     const char* firmware = ORVO_BRIDGE_FIRMWARE,
                     const std::string& portName = "ttyBRIDGE")
      : port_(dir.path(portName)), wire_(dir.path("wire")) {
    std::vector<std::string> argv = {program("bridge_harness"), "--link", port_};
    argv.insert(argv.end(), harnessOptions.begin(), harnessOptions.end());
    argv.push_back(firmware);
    argv.push_back(wire_);
    harness_ = std::make_unique<Process>(argv);
    started_ = harness_->readLine(30).rfind("pty ", 0) == 0;
    EXPECT_TRUE(started_) << "the harness did not start";
  }
  ~BridgeRig() {
    if (harness_) {
      harness_->signal(SIGTERM);
      harness_->finish(30);
    }
  }
  bool started() const { return started_; }
  const std::string& port() const { return port_; }
  const std::string& wire() const { return wire_; }

  // Starts orvosim on the wire, with its options before the wire.
  void startDevice(const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {program("orvosim"), "--first-wait", "30"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(wire_);
    device_ = std::make_unique<Process>(argv);
    ASSERT_THAT(device_->readLine(30), ::testing::HasSubstr("waiting for a sender"));
  }
  Finished finishDevice() { return device_->finish(60); }
  Process& device() { return *device_; }

  // What the bridge drives now, as the harness sees its pins.
  std::string lines() {
    harness_->signal(SIGUSR1);
    std::string line = harness_->readLine(30);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // The harness itself, for a case that stops it as a loaded system leaves
  // a process without a processor.
  Process& harness() { return *harness_; }
  Finished end() {
    harness_->signal(SIGTERM);
    Finished finished = harness_->finish(30);
    harness_.reset();
    return finished;
  }

 private:
  std::string port_;
  std::string wire_;
  std::unique_ptr<Process> harness_;
  std::unique_ptr<Process> device_;
  bool started_ = false;
};

// A pseudo-terminal with nothing behind it: the port of a board that says
// nothing, or, once closed, of one that was unplugged.
class BareTerminal {
 public:
  BareTerminal() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) port_ = ptsname(master_);
    EXPECT_FALSE(port_.empty()) << "no pseudo-terminal";
  }
  ~BareTerminal() { close(); }
  BareTerminal(const BareTerminal&) = delete;
  BareTerminal& operator=(const BareTerminal&) = delete;
  const std::string& port() const { return port_; }
  int master() const { return master_; }
  // Reads what the host sent until count bytes have come, within 30 s; how
  // many came.
  std::size_t readFromHost(std::size_t count) const {
    std::size_t received = 0;
    double deadline = monotonicSeconds() + 30;
    while (received < count && monotonicSeconds() < deadline) {
      pollfd in{master_, POLLIN, 0};
      if (poll(&in, 1, 1000) <= 0) continue;
      std::uint8_t buffer[64];
      ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - received));
      if (n > 0) received += static_cast<std::size_t>(n);
    }
    return received;
  }
  // The terminal goes, as a board's does when it is unplugged.
  void close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_;
  std::string port_;
};
