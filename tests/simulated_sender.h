// kadrix and peloran over the simulated ppdev and direct-I/O ports
// (tests/simulated_pc.h): the senders, the simulated PC they run on, and
// what its log says.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "link/driver.h"
#include "tests/process.h"
#include "tests/senders.h"
#include "wire/wire.h"

namespace simulated_sender {

enum class Backend { Ppdev, DirectIo };

inline const char* nameOf(Backend backend) {
  return backend == Backend::Ppdev ? "ppdev" : "direct I/O";
}

inline std::string logOf(const TempDir& dir) {
  auto bytes = readFile(dir.path("log"));
  return {bytes.begin(), bytes.end()};
}

inline std::vector<std::string> lineList(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

inline std::vector<std::string> logLines(const TempDir& dir) { return lineList(logOf(dir)); }

// What the PC side has written to a wire so far.
inline std::uint32_t pcWrites(const std::string& wirePath) {
  auto bytes = readFile(wirePath);
  std::uint32_t count = 0;
  if (bytes.size() >= wire::kPcCountOffset + 4)
    std::memcpy(&count, bytes.data() + wire::kPcCountOffset, sizeof count);
  return count;
}

inline const std::vector<std::string> kPpdevSequence = {
    "open /dev/parport0", "PPEXCL", "PPCLAIM", "PPRELEASE with the data register at 3", "close"};
inline const std::vector<std::string> kDirectIoSequence = {"ioperm 0x0378 2 on",
                                                           "ioperm 0x0378 2 off"};

class SimulatedSender : public ::testing::TestWithParam<Sender> {
 protected:
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {program(std::string(GetParam().name) + "_simulated")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::string input(const TempDir& dir, std::size_t size) const {
    writeFile(dir.path("input"), GetParam().input(size));
    return dir.path("input");
  }
  // The simulated PC: a port at 0x378 for ppdev, none for direct I/O, so
  // that the legacy base is allowed.
  static std::vector<std::string> pc(const TempDir& dir, Backend backend,
                                     const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = {"ORVO_LINK=", "ORVO_SIM_WIRE=" + dir.path("wire"),
                                    "ORVO_SIM_LOG=" + dir.path("log")};
    if (backend == Backend::Ppdev) env.push_back("ORVO_SIM_PORTS=0:0x378");
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  // A transfer of an object of `size` bytes against orvosim.
  Transfer transfer(const TempDir& dir, std::size_t size, const std::vector<std::string>& env,
                    const std::vector<std::string>& args = {},
                    const std::vector<std::string>& deviceOptions = {}) const {
    std::vector<std::string> senderArgs = {input(dir, size)};
    senderArgs.insert(senderArgs.end(), args.begin(), args.end());
    std::vector<std::string> options = {"--save", dir.path("saved")};
    options.insert(options.end(), deviceOptions.begin(), deviceOptions.end());
    return runTransfer(dir, command(senderArgs), options, env);
  }
};

}  // namespace simulated_sender
