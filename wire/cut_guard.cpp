#include "wire/cut_guard.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/signals.h"

namespace wire {
namespace {

// A program has a wire or two (a test both ends of one).
constexpr int kSlots = 4;
constexpr std::size_t kLongestMessage = 512;

struct Guarded {
  std::atomic<unsigned char*> start{nullptr};
  std::size_t size = 0;
  char message[kLongestMessage] = {};
};

Guarded guarded[kSlots];
bool handlerInstalled = false;

void onBusError(int, siginfo_t* info, void*) {
  const auto* address = static_cast<const unsigned char*>(info->si_addr);
  for (auto& slot : guarded) {
    unsigned char* start = slot.start.load();
    if (start == nullptr || address < start || address >= start + slot.size) continue;
    // Memory of this process's own in place of the lost file, so that the
    // clean-up's release of the lines, and the access that faulted, land
    // somewhere harmless.
    (void)mmap(start, slot.size, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
               -1, 0);
    sayFromHandler(slot.message);
    runArmedActions();
    _exit(EXIT_WIRE_CUT);
  }
  // Not a wire's: the fault it is, or the signal sent, once the armed
  // actions have run; a fault strikes again as the access runs again.
  runArmedActions();
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

}  // namespace

bool guardMapping(void* map, std::size_t size, const std::string& message) {
  if (!handlerInstalled) {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
    handlerInstalled = true;
  }
  for (auto& slot : guarded) {
    if (slot.start.load() != nullptr) continue;
    slot.size = size;
    std::snprintf(slot.message, sizeof slot.message, "\n%s\n", message.c_str());
    slot.start.store(static_cast<unsigned char*>(map));
    return true;
  }
  return false;
}

void endCutMapping(void* map) {
  for (auto& slot : guarded) {
    if (slot.start.load() != map) continue;
    sayFromHandler(slot.message);
    break;
  }
  runArmedActions();
  _exit(EXIT_WIRE_CUT);
}

void unguardMapping(void* map) {
  for (auto& slot : guarded)
    if (slot.start.load() == map) slot.start.store(nullptr);
}

}  // namespace wire
