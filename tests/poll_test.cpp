#include "common/poll.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/stepping_clock.h"

namespace {

TEST(PollUntil, EndsWhenThePollSucceeds) {
  int polls = 0;
  EXPECT_TRUE(pollUntil([&] { return ++polls == 10000; }, 0));
  EXPECT_EQ(polls, 10000);
}

// Remembers what each pause was told, and passes no time.
class RecordingPause : public NoPause {
 public:
  struct Told {
    double waited;
    double most;
  };
  void pause(std::uint32_t pauses, double waited, double most) override {
    EXPECT_EQ(pauses, told.size());
    told.push_back({waited, most});
  }
  std::vector<Told> told;
};

// On a clock that moves a quarter of a second per read: the tight polls
// read it never; after them every poll reads it once, so that a limit of
// 5 s is reached at the 20th poll after them, and not at one poll more.
TEST(PollUntil, ReadsTheClockOnlyAfterTheTightPollsAndStopsAtTheLimit) {
  constexpr long kTight = kPollsPerClockRead;
  struct Case {
    const char* what;
    long succeedsAt;  // the poll that succeeds; 0 for none
    double limit;
    bool result;
    long polls;
    std::uint64_t clockReads;
  };
  const Case cases[] = {
      {"at the first poll", 1, 5, true, 1, 0},
      {"at the last tight poll", kTight, 5, true, kTight, 0},
      {"at the first poll after them", kTight + 1, 5, true, kTight + 1, 1},
      {"at the last poll before the limit", kTight + 20, 5, true, kTight + 20, 20},
      {"never", 0, 5, false, kTight + 20, 21},
      {"never, with a limit between two reads", 0, 4.9, false, kTight + 20, 21},
      {"an hour in, with no limit", kTight + 14400, 0, true, kTight + 14400, 14400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SteppingClock clock(0.25);
    RecordingPause pause;
    long polls = 0;
    bool result = pollUntil([&] { return ++polls == c.succeedsAt; }, c.limit, pause, clock);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(polls, c.polls);
    EXPECT_EQ(clock.reads(), c.clockReads);
    // Every pause ends by the limit, and none lasts beyond the longest.
    for (const RecordingPause::Told& told : pause.told) {
      EXPECT_LE(told.most, kLongestPause);
      if (c.limit > 0) {
        EXPECT_LE(told.waited + told.most, c.limit);
      }
    }
  }
}

// A wait that lasts sleeps between its polls: a core spinning all along
// would poll millions of times in the same time.  The sleep is real, so
// this wait is too.
TEST(PollUntil, ALongWaitPollsSparingly) {
  long polls = 0;
  EXPECT_FALSE(pollUntil([&] { return ++polls < 0; }, 0.2));
  EXPECT_LT(polls, 50000);
}

}  // namespace
