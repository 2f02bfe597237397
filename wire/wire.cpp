#include "wire/wire.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/diagnosis.h"
#include "common/files.h"
#include "wire/cut_guard.h"
#include "wire/ownership.h"

namespace wire {
namespace {

DriveRing ringOf(unsigned char* map, Side side) {
  bool pc = side == Side::Pc;
  return {reinterpret_cast<std::uint32_t*>(map + (pc ? kPcCountOffset : kDevCountOffset)),
          map + (pc ? kPcRingOffset : kDevRingOffset)};
}

Side otherThan(Side side) { return side == Side::Pc ? Side::Device : Side::Pc; }

// A wire left behind by a device that was killed may be replaced; any
// other file at the path is someone's, and the rename would destroy it.
bool replaceable(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return true;  // the creation says why, if it fails
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(kFileSize)) return false;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Another user's wire may not be readable: the takeover says whose it is.
  if (!fd) return errno == EACCES;
  char magic[sizeof kMagic] = {};
  return pread(fd.get(), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
         std::memcmp(magic, kMagic, sizeof kMagic) == 0;
}

}  // namespace

Wire::Wire(Side side, Mapping map, UniqueFd fd, std::string path)
    : map_(map.get()),
      ownRing_(ringOf(map_, side)),
      peerRing_(ringOf(map_, otherThan(side))),
      // What the peer wrote before this side attached is history, not news.
      peer_(peerRing_),
      fd_(std::move(fd)),
      mapping_(std::move(map)),
      path_(std::move(path)) {
  auto word = [this](std::size_t offset) {
    return reinterpret_cast<std::uint32_t*>(map_ + offset);
  };
  bool pc = side == Side::Pc;
  ownSleepers_ = word(pc ? kPcSleepersOffset : kDevSleepersOffset);
  ownProcessor_ = word(pc ? kPcProcessorOffset : kDevProcessorOffset);
  peerSleepers_ = word(pc ? kDevSleepersOffset : kPcSleepersOffset);
  peerProcessor_ = word(pc ? kDevProcessorOffset : kPcProcessorOffset);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  oneProcessor_ = sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1;
  guardMapping(map_, kFileSize,
               std::string(program_invocation_short_name) + ": the wire " + path_ +
                   " was cut short while in use (truncated by something else): " +
                   (side == Side::Device
                        ? "the transfer is lost and nothing was saved; start orvosim again"
                        : "the transfer is lost; start orvosim on it again, then send again"));
  written_ = ownRing_.published();
  own_ = ownRing_.latest();
}

Wire::~Wire() { unguardMapping(map_); }

std::unique_ptr<Wire> Wire::create(const std::string& path, std::string& error) {
  if (!replaceable(path)) {
    error = path + " exists and is not a wire file: give a path where there is no file yet";
    return nullptr;
  }
  unsigned char header[kFileSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  std::memcpy(header + kVersionOffset, &kVersion, sizeof kVersion);
  std::memcpy(header + kEndMarkOffset, kEndMark, sizeof kEndMark);
  UniqueFd fd = createHeldWire(path, header, kFileSize, error);
  if (!fd) return nullptr;
  Mapping map = Mapping::shared(fd.get(), kFileSize);
  if (!map) {
    error = systemFailure("cannot map the wire file", path).line();
    unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<Wire>(new Wire(Side::Device, std::move(map), std::move(fd), path));
}

namespace {

// Who may be listening on a wire is its owner: a sender sends only to its
// own user's wire, or to the owner it is told to accept.
bool ownerAccepted(uid_t owner, const char* accepted) {
  if (owner == geteuid()) return true;
  return accepted != nullptr && accepted[0] != '\0' &&
         (userName(owner) == accepted || std::to_string(owner) == accepted);
}

}  // namespace

std::unique_ptr<Wire> Wire::attach(const std::string& path, Diagnosis& error) {
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    error = systemFailure("cannot open the wire file", path);
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size != static_cast<off_t>(kFileSize)) {
    error = Diagnosis::of(path + " is not a wire file",
                          "a wire is a regular file of 4096 bytes made by orvosim");
    return nullptr;
  }
  if (!ownerAccepted(info.st_uid, std::getenv("ORVO_WIRE_OWNER"))) {
    std::string owner = userName(info.st_uid);
    error = Diagnosis(
        "the wire " + path + " belongs to " + owner + ", who could read or change all that is sent",
        "use a wire of your own, or set ORVO_WIRE_OWNER=" + owner + " to send to it all the same");
    return nullptr;
  }
  Mapping map = Mapping::shared(fd.get(), kFileSize);
  if (!map) {
    error = systemFailure("cannot map the wire file", path);
    return nullptr;
  }
  std::uint32_t version = 0;
  std::memcpy(&version, map.get() + kVersionOffset, sizeof version);
  if (std::memcmp(map.get(), kMagic, sizeof kMagic) != 0) {
    error = Diagnosis(path + " is not a wire file (wrong magic)", "start orvosim on it again");
    return nullptr;
  }
  if (version != kVersion) {
    // An end of another version would never wake this one, or sleep on it.
    error = Diagnosis(path + " is a version " + std::to_string(version) +
                          " wire, and this program needs version " + std::to_string(kVersion),
                      "start this kit's orvosim on it, or update the program that made it");
    return nullptr;
  }
  if (std::memcmp(map.get() + kEndMarkOffset, kEndMark, sizeof kEndMark) != 0) {
    error = Diagnosis(path + " was cut short (truncated) since orvosim made it",
                      "start orvosim on it again");
    return nullptr;
  }
  // As a real port's exclusive claim refuses a second program, before it
  // has driven anything.
  pid_t holder = 0;
  if (!takeHold(fd.get(), Holder::Sender, holder)) {
    // What to do is said as a finding, as the probe has always shown it.
    error = errno == EAGAIN
                ? Diagnosis::of("the wire is in use by another sender" +
                                    (holder > 0 ? " (process " + std::to_string(holder) + ")"
                                                : std::string()),
                                path + " carries one transfer at a time")
                      .also({"wait for it to end"})
                : systemFailure("cannot lock the wire file", path);
    return nullptr;
  }
  return std::unique_ptr<Wire>(new Wire(Side::Pc, std::move(map), std::move(fd), path));
}

bool Wire::removed() const {
  struct stat info {};
  return fstat(fd_.get(), &info) == 0 && info.st_nlink == 0;
}

pid_t Wire::deviceHolder() const { return holderOf(fd_.get(), Holder::Device); }

FileId Wire::id() const { return idOf(fd_.get()); }

bool Wire::publish(const Publisher& publisher, std::uint8_t value) {
  publisher.ring.publish(value);
  if (!sleepersIn(publisher.peerSleepers)) return false;
  wakeSleepers(publisher.ring.counter);
  return true;
}

void Wire::endAsCut() const { endCutMapping(map_); }

void Wire::setRest(std::uint8_t bits) {
  auto others = static_cast<std::uint8_t>(bits & ~lines::kBothLines);
  std::atomic_ref<unsigned char>(map_[kRestOffset]).store(others, std::memory_order_relaxed);
}

}  // namespace wire
