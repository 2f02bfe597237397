// The virtual link: a 4096-byte file mapped shared by the PC side and the
// device, standing in for the two lines of the link cable.  The layout is
// described in docs/wire.md so that other emulators can attach to it.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/diagnosis.h"
#include "common/owned.h"
#include "common/poll.h"
#include "wire/drive_ring.h"
#include "wire/lines.h"
#include "wire/ownership.h"

namespace wire {

constexpr std::size_t kFileSize = 4096;
constexpr char kMagic[8] = {'O', 'R', 'V', 'O', 'W', 'I', 'R', 'E'};
constexpr std::uint32_t kVersion = 3;
constexpr std::size_t kVersionOffset = 8;
constexpr std::size_t kPcCountOffset = 64;
constexpr std::size_t kPcRingOffset = 68;
constexpr std::size_t kDevCountOffset = 192;
constexpr std::size_t kDevRingOffset = 196;
constexpr std::size_t kRestOffset = 320;
// Read by the other side at every write, written only around a sleep or a
// move to another processor: a cache line of their own.
constexpr std::size_t kPcSleepersOffset = 384;
constexpr std::size_t kDevSleepersOffset = 388;
constexpr std::size_t kPcProcessorOffset = 392;
constexpr std::size_t kDevProcessorOffset = 396;
// The last bytes of the page: a wire truncated to any size short of a page
// loses them, even where the page itself stays mapped and no access faults.
constexpr std::size_t kEndMarkOffset = kFileSize - 4;
constexpr char kEndMark[4] = {'W', 'E', 'N', 'D'};
// The same as the word there, for one load.
constexpr std::uint32_t kEndMarkWord = std::bit_cast<std::uint32_t>(kEndMark);

using lines::kReleased;

// Polls of a wait before its first pause: a few, since the pause decides
// whether to spin on.  Where the last wait found the other side on this
// processor, none: the other side cannot answer while this one runs, so
// that a poll before the pause hands the processor over would be lost, and
// the pause looks at the count before it hands it over.
constexpr std::uint32_t kTightPolls = 16;

enum class Side { Pc, Device };

// One side's end of a wire.  Drive values use the data register's encoding:
// bit 0 clear pulls the one-bit line, bit 1 clear pulls the zero-bit line.
// It is also the pause of a wait on the other side: it spins while the
// other side runs on another processor, and otherwise hands over and sleeps
// until the other side writes.  Final, and its reads and writes inline, so
// that a wait on it compiles to one function with them.
class alignas(64) Wire final : public PollPause {
 public:
  // The device creates the wire, atomically: a complete file is put into
  // place, so a sender never sees a half-made one.  It is its user's alone.  It holds the wire as
  // its device while the Wire lives; a wire held by another live device is
  // refused.
  static std::unique_ptr<Wire> create(const std::string& path, std::string& error);
  // The PC side only attaches to an existing wire, and holds it as its
  // sender while the Wire lives; a wire that another sender holds is
  // refused, and so is one of another user's unless ORVO_WIRE_OWNER names
  // that user.
  static std::unique_ptr<Wire> attach(const std::string& path, Diagnosis& error);

  ~Wire() override;
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Publishes this side's new drive of the lines.
  void drive(std::uint8_t value) {
    written_ = ownRing_.publishAfter(written_, value);
    if (peerAsleep()) wakeSleepers(ownRing_.counter);
    own_ = value;
  }
  // The other side's drive, read losslessly: the next value it published
  // that this side has not read yet, else its latest.  Each read looks at
  // the end mark first: one load beside the count's.
  std::uint8_t peer() {
    if (cut()) endAsCut();
    return peer_.next();
  }
  // The other side's latest drive, what a look at a real cable sees; what
  // it published before is skipped.
  std::uint8_t peerNow() {
    if (cut()) endAsCut();
    return peer_.level();
  }
  // Status bits other than 4 and 5, as the PC reads them.
  std::uint8_t rest() const {
    return std::atomic_ref<unsigned char>(map_[kRestOffset]).load(std::memory_order_relaxed);
  }
  // Sets them: the device's side stands for whatever else drives them.
  void setRest(std::uint8_t bits);
  // The status register as the PC reads it: the lines as both ends drive
  // them, and the other bits from rest.  Reads the device's drive.
  std::uint8_t pcStatus() { return lines::pcStatus(rest(), own_, peer()); }
  const std::string& path() const { return path_; }
  // Whether the wire file is no longer at any path (removed, or replaced),
  // so that no sender can attach to it any more.
  bool removed() const;
  // The process that holds the wire as its device; 0 for none.
  pid_t deviceHolder() const;
  // The file this wire is, for removing it only while it is still there.
  FileId id() const;

  // Where this side publishes its drive, for a signal handler that must
  // release the lines with nothing but atomic stores to shared memory and
  // the system call that wakes a sleeping peer.
  struct Publisher {
    DriveRing ring;
    std::uint32_t* peerSleepers;
  };
  Publisher publisher() const { return {ownRing_, peerSleepers_}; }
  // Returns whether a wait of the other side was asleep, and so woken: it
  // has yet to read the value.
  static bool publish(const Publisher& publisher, std::uint8_t value);

  // Whether a wait of the other side sleeps on this side's count: it has
  // read all that this side published, and answers nothing before the next.
  bool peerAsleep() const { return sleepersIn(peerSleepers_); }

  // The pause of a wait whose polls read peer().
  std::uint32_t tightPolls() const override { return sharing_ ? 0 : kTightPolls; }
  void pause(std::uint32_t pauses, double waited, double most) override;
  // Sleeps until the other side publishes a drive that this side has not
  // read yet, for at most `most` seconds; at once when it has already.
  void sleepOnPeer(double most);

 private:
  Wire(Side side, Mapping map, UniqueFd fd, std::string path);
  // The wire lost its end mark: it was cut short.  Ends the program as the
  // loss of the whole page would.
  [[noreturn]] void endAsCut() const;
  bool cut() const {
    auto* word = reinterpret_cast<std::uint32_t*>(map_ + kEndMarkOffset);
    return std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_relaxed) != kEndMarkWord;
  }

  // Whether any wait of that side's is asleep; loaded sequentially
  // consistent, after the count a writer stores before it.
  // NOLINTNEXTLINE(readability-non-const-parameter): atomic_ref takes no const
  static bool sleepersIn(std::uint32_t* sleepers) {
    return std::atomic_ref<std::uint32_t>(*sleepers).load(std::memory_order_seq_cst) != 0;
  }
  // Wakes every wait asleep on the count just published.
  static void wakeSleepers(std::uint32_t* count);
  bool peerSharesProcessor();
  bool handOverByYielding();
  void yieldOnce();
  // One yield in kUntimedYields + 1: it is timed, to see whether yields let
  // other programs run.
  void timedYield();
  void spinOnPeer();

  // What a bit reads and writes comes first, in the object's first two
  // cache lines (the class is aligned to them): after each handover, each
  // line it touches is a miss.
  unsigned char* map_;
  DriveRing ownRing_;
  DriveRing peerRing_;
  RingReader peer_;  // this side's reads of the peer's drives
  std::uint32_t* peerSleepers_;
  std::uint32_t* peerProcessor_;
  double yieldAgainAt_ = 0;           // a yield let another program run: not before this time
  std::uint32_t written_;             // values this side has published
  std::uint32_t shownProcessor_ = 0;  // what this side last wrote to its processor field
  std::uint32_t untimedYields_ = 0;   // yields before the next one that is timed
  std::uint8_t own_ = kReleased;
  bool oneProcessor_;     // the process may run on one processor only
  bool sharing_ = false;  // the wait in progress found the peer on this processor

  std::uint32_t* ownSleepers_;
  std::uint32_t* ownProcessor_;
  UniqueFd fd_;  // kept open: closing it would drop this side's hold
  Mapping mapping_;
  std::string path_;
};

}  // namespace wire
