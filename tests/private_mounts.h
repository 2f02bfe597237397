// File systems of a test's own (a full tmpfs, an ext4 image), made in a
// mount namespace of the test process's own: its children see them, nothing
// of the machine's does, and they go with the process.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/process.h"

class PrivateMounts {
 public:
  PrivateMounts() {
    if (geteuid() != 0) {
      whyNot_ = "needs root, for a private mount namespace";
    } else if (unshare(CLONE_NEWNS) != 0 ||
               mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      whyNot_ = std::string("no private mount namespace can be had here: ") + strerror(errno);
    }
  }
  ~PrivateMounts() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // Empty when they can be had, else why not.
  const std::string& whyNot() const { return whyNot_; }

  bool tmpfs(const std::string& dir, const std::string& size) {
    mkdir(dir.c_str(), 0755);
    if (mount("orvotest", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) return false;
    mounted_.push_back(dir);
    return true;
  }
  // Empty when an ext4 image of megabytes MiB is mounted at dir, else why not.
  std::string ext4(const std::string& image, const std::string& dir, int megabytes) {
    mkdir(dir.c_str(), 0755);
    if (truncate(image.c_str(), 0) != 0 && errno != ENOENT) return "cannot make " + image;
    writeFile(image, {});
    if (truncate(image.c_str(), static_cast<off_t>(megabytes) << 20) != 0)
      return "cannot size " + image;
    if (runProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", image}).status != 0)
      return "mkfs.ext4 cannot be run here";
    if (runProgram({"/usr/bin/mount", "-o", "loop", image, dir}).status != 0)
      return "no loop device can be mounted here";
    mounted_.push_back(dir);
    return "";
  }

 private:
  std::string whyNot_;
  std::vector<std::string> mounted_;
};
