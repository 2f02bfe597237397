// Each program under an address-space limit too small for it: a message
// and an orderly end at every size, never an abort or a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/joined_rows.h"
#include "tests/process.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(LowMemory, EveryProgramEndsInOrderUnderAnyAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here";
#endif
  TempDir dir;
  writeFile(dir.path("in.bin"), std::vector<unsigned char>(300000, 7));
  struct Command {
    std::vector<std::string> argv;
    // The status that says so; movret's own once it has started, the kit's
    // before.
    std::vector<int> outOfMemory;
  };
  const std::vector<Command> commands = {
      {{program("kadrix"), dir.path("in.bin")}, {2}},
      {{program("peloran"), dir.path("in.bin")}, {2}},
      {{program("movret"), dir.path("in.bin"), dir.path("out.orx")}, {1, 2}},
      {{program("orvosim"), "--first-wait", "0.01", dir.path("wire")}, {2}},
      {{program("orvoprobe")}, {2}},
  };
  for (const auto& [argv, outOfMemory] : commands) {
    SCOPED_TRACE(argv[0]);
    // From where the loader cannot map the C library to where each program
    // runs: every size between, in steps of 64 KiB.
    for (long kib = 4096; kib <= 10240; kib += 64) {
      Finished run = runProgram(argv, {"ORVO_LINK=" + dir.path("none")}, 30,
                                {.addressSpaceLimit = kib * 1024});
      if (run.status == 127) continue;  // not even started: the loader says so
      EXPECT_LT(run.status, 128) << kib << " KiB: " << run.err;
      EXPECT_THAT(joinedRows(run.err), Not(HasSubstr("terminate called"))) << kib << " KiB";
      if (run.err.find("out of memory") != std::string::npos) {
        EXPECT_THAT(joinedRows(run.err),
                    HasSubstr("raise the limit (ulimit -v) or free some memory"));
        EXPECT_THAT(outOfMemory, Contains(run.status)) << kib << " KiB: " << run.err;
      }
    }
  }
}

}  // namespace
