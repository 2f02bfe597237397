#include "link/signals.h"

#include <atomic>
#include <csignal>

namespace {

// Plain data, read by the handler: the release resolved when the port was
// opened, valid until the program ends.
SignalSafeRelease lineRelease;
std::atomic<bool> armed{false};

static_assert(std::atomic<bool>::is_always_lock_free);

void releaseAndResignal(int signal) {
  if (armed.load() && lineRelease.release != nullptr) lineRelease.release(lineRelease.context);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void armLineRelease(SignalSafeRelease release) {
  armed.store(false);
  lineRelease = release;
  armed.store(true);
  struct sigaction action {};
  action.sa_handler = releaseAndResignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void disarmLineRelease() { armed.store(false); }
