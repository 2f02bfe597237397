#include <gtest/gtest.h>

#include "common/poll.h"

namespace {

TEST(PollUntil, EndsWhenThePollSucceeds) {
  int polls = 0;
  EXPECT_TRUE(pollUntil([&] { return ++polls == 10000; }, 0));
  EXPECT_EQ(polls, 10000);
}

// A wait that lasts sleeps between its polls: a core spinning all along
// would poll millions of times in the same time.
TEST(PollUntil, ALongWaitPollsSparingly) {
  long polls = 0;
  EXPECT_FALSE(pollUntil([&] { return ++polls < 0; }, 0.2));
  EXPECT_LT(polls, 50000);
}

}  // namespace
