// One device and one sender per wire, held with advisory record locks on
// the wire file, which the kernel drops when their holder dies: a killed
// orvosim's wire can be taken over at once, a live one never is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "common/owned.h"

namespace wire {

// The byte each holder locks for writing.  A process keeps its locks only
// while it keeps every descriptor of the file open: closing any one of them
// drops them all.
enum class Holder { Device = 0, Sender = 1 };

// Takes holder's lock on the wire open as fd, without waiting.  False when
// another process holds it (holder then names it, 0 when it cannot be
// known), or with errno set when the lock cannot be had at all.
bool takeHold(int fd, Holder holder, pid_t& holderPid);

// The process that holds holder's lock on the wire open as fd; 0 for none.
pid_t holderOf(int fd, Holder holder);

// Creates the wire file at path from its first bytes, for this user only
// (0600), held by this device from before it has a name: a complete file
// linked into place, or renamed over a wire whose device is gone.  Returns
// its descriptor, which must stay open while the wire is held, or an empty
// one with the reason in error.  beforeLock runs between the opening of a
// wire already there and the taking of its lock, for a test to bring a
// rival in.
UniqueFd createHeldWire(const std::string& path, const unsigned char* bytes, std::size_t size,
                        std::string& error, const std::function<void()>& beforeLock = {});

// The name of the user uid, or "user UID" when it has none.
std::string userName(uid_t uid);

// Removes path when it is still the file identified by id; only what a
// signal handler may call.  A wire made at the same path by a later orvosim
// is not this one's to remove.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
};
FileId idOf(int fd);
void removeIfSame(const char* path, FileId id);

}  // namespace wire
