#include "common/poll.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/stepping_clock.h"

namespace {

// On a clock that passes no real time, so that the polls after the tight
// ones do not wait on a busy machine's yields and sleeps.
TEST(PollUntil, EndsWhenThePollSucceeds) {
  int polls = 0;
  SteppingClock clock(1e-6);
  NoPause pause;
  EXPECT_TRUE(pollUntil([&] { return ++polls == 10000; }, 0, pause, clock));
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
// and the first pause read it never, so that a wait that ends within them
// costs no clock read; every later pause reads it once, the first of them
// to start the count, so that a limit of 5 s is reached at the 21st pause
// after the first, and not at one poll more.
TEST(PollUntil, ReadsTheClockOnlyAfterTheFirstPauseAndStopsAtTheLimit) {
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
      {"at the poll after the first pause", kTight + 1, 5, true, kTight + 1, 0},
      {"at the poll after the second pause", kTight + 2, 5, true, kTight + 2, 1},
      {"at the last poll before the limit", kTight + 21, 5, true, kTight + 21, 20},
      {"never", 0, 5, false, kTight + 21, 21},
      {"never, with a limit between two reads", 0, 4.9, false, kTight + 21, 21},
      {"an hour in, with no limit", kTight + 14401, 0, true, kTight + 14401, 14400},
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

// The back-off of a wait on an end that cannot say when it changes, on a
// clock that moves a microsecond per read and by each sleep the pause
// would take: a device that answers at any moment of a long silence is
// answered within the bound, and after the first second the wait polls,
// and so wakes, at most 1000 times a second.
TEST(BlindPause, BacksOffToItsBoundAndStillAnswersWithinIt) {
  // Passes the time each sleep of the blind pause would take.
  class SleptPause : public PollPause, public Clock {
   public:
    double now() override { return seconds += 1e-6; }
    void pause(std::uint32_t, double waited, double most) override {
      double sleep = std::min(blindSleepSeconds(waited), most);
      EXPECT_LE(sleep, kBackedOffPollSeconds);
      seconds += sleep;
      if (waited > 1) ++pausesAfterASecond;
    }
    double seconds = 0;
    long pausesAfterASecond = 0;
  };
  for (double answersAt : {0.001, 0.05, 0.5, 2.0, 20.0}) {
    SCOPED_TRACE(testing::Message() << "the device answers after " << answersAt << " s");
    SleptPause time;
    EXPECT_TRUE(pollUntil([&] { return time.seconds >= answersAt; }, 30, time, 0, time));
    double late = time.seconds - answersAt;
    EXPECT_LE(late, kBackedOffPollSeconds + 1e-5);
    EXPECT_LE(late, kBackOffShare * answersAt + 1e-5) << "late for its wait";
    if (answersAt > 1) {
      EXPECT_LE(time.pausesAfterASecond / (answersAt - 1), 1000);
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
