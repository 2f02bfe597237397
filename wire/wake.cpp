// How the two ends of a wire wait on each other.  While both run on
// processors of their own, a wait spins on the other side's count and the
// bits go as fast as the cache can carry them.  When both share one
// processor, spinning only keeps the other side off it: the wait hands the
// processor over at once and sleeps on the count until the other side
// writes.  A writer makes the system call that wakes a sleeper only when one
// is asleep, so that a wait that never sleeps costs the writer one load.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>

#include "common/clock.h"
#include "wire/wire.h"

namespace wire {
namespace {

// How long a wait spins while the other side runs on another processor:
// longer than the other side takes to wake from a sleep, so that once one
// side has slept the two do not go on sleeping in turn.
constexpr double kSpinSeconds = 50e-6;
// Reads of the count between two looks at the clock while spinning.
constexpr int kSpinReads = 256;
// A yield that lasts longer than this let some other program run: yielding
// would then cost a time slice at every bit, so the waits sleep instead
// for a while.
constexpr double kSlowYieldSeconds = 0.0005;
constexpr double kSleepInsteadSeconds = 0.5;
// Only one yield in this many is timed: on one processor a bit takes two
// yields, and two clock reads at each would cost more than the check is
// worth.  Another program that takes the processor is noticed within as
// many bits.
constexpr std::uint32_t kUntimedYields = 31;
// The most yields of one wait before it sleeps on the count.
constexpr int kYieldsBeforeSleep = 8;

// std::atomic_ref takes no const object, even for a load.
// NOLINTNEXTLINE(readability-non-const-parameter)
std::atomic_ref<std::uint32_t> shared(std::uint32_t* word) {
  return std::atomic_ref<std::uint32_t>(*word);
}

// Without FUTEX_PRIVATE_FLAG: the word is in a file mapped by two processes.
long futex(std::uint32_t* word, int operation, std::uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, operation, value, timeout, nullptr, 0);
}

}  // namespace

void Wire::wakeSleepers(std::uint32_t* count) { futex(count, FUTEX_WAKE, INT_MAX, nullptr); }

// Each side shows the processor it waits on; a guess, since either may
// move at any time, that is right for as long as a pair stays put.  A
// process held to one processor finds it once.
inline bool Wire::peerSharesProcessor() {
  std::uint32_t shown = shownProcessor_;
  if (!oneProcessor_ || shown == 0) {
    int processor = sched_getcpu();
    if (processor < 0) return false;
    shown = static_cast<std::uint32_t>(processor) + 1;
  }
  if (shown != shownProcessor_) {
    shared(ownProcessor_).store(shown, std::memory_order_relaxed);
    shownProcessor_ = shown;
  }
  return shared(peerProcessor_).load(std::memory_order_relaxed) == shown;
}

// A yield hands the processor straight to the other side, faster than a
// sleep and a wake.  Only for a process held to one processor: elsewhere a
// sleep gives the scheduler the chance to wake the other side on a free
// processor, and the two then run apart.  A yield may come back before the
// other side has run, when the scheduler owes this side time: it yields
// again, a few times, before the wait goes to sleep.
inline bool Wire::handOverByYielding() {
  if (!oneProcessor_) return false;
  if (yieldAgainAt_ > 0) {
    if (monotonicSeconds() < yieldAgainAt_) return false;
    yieldAgainAt_ = 0;
  }
  // The first look and the looks after each yield are apart: each goes the
  // same way nearly every time, which a branch predictor, cold after the
  // handover, still gets right.
  if (peerRing_.published() != peer_.cursor()) return true;
  for (int k = 0; k < kYieldsBeforeSleep; ++k) {
    yieldOnce();
    if (yieldAgainAt_ != 0 || peerRing_.published() != peer_.cursor()) break;
  }
  return true;
}

inline void Wire::yieldOnce() {
  if (untimedYields_ > 0) {
    --untimedYields_;
    sched_yield();
    return;
  }
  timedYield();
}

void Wire::timedYield() {
  untimedYields_ = kUntimedYields;
  double before = monotonicSeconds();
  sched_yield();
  double after = monotonicSeconds();
  if (after - before > kSlowYieldSeconds) yieldAgainAt_ = after + kSleepInsteadSeconds;
}

inline void Wire::spinOnPeer() {
  auto count = shared(peerRing_.counter);
  for (int k = 0; k < kSpinReads && count.load(std::memory_order_relaxed) == peer_.cursor(); ++k) {
  }
}

// The first pause of a wait decides how it waits: on a processor of its
// own it spins, on a shared one it hands the processor over.
[[gnu::hot]] void Wire::pause(std::uint32_t pauses, double waited, double most) {
  if (pauses == 0) {
    sharing_ = peerSharesProcessor();
    if (!sharing_) {
      spinOnPeer();
      return;
    }
    if (handOverByYielding()) return;
  } else if (!sharing_ && waited < kSpinSeconds) {
    spinOnPeer();
    return;
  }
  sleepOnPeer(most);
}

// The sleeper is counted before the count is read again: a write before
// that read is seen by it, and a write after it sees the sleeper and wakes
// it.  The kernel reads the count once more as it puts the wait to sleep.
void Wire::sleepOnPeer(double most) {
  auto sleepers = shared(ownSleepers_);
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  if (shared(peerRing_.counter).load(std::memory_order_seq_cst) == peer_.cursor()) {
    auto nanoseconds = static_cast<long long>(most * 1e9);
    timespec timeout{static_cast<time_t>(nanoseconds / 1000000000),
                     static_cast<long>(nanoseconds % 1000000000)};
    futex(peerRing_.counter, FUTEX_WAIT, peer_.cursor(), &timeout);
  }
  sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace wire
