#include "common/signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <new>

namespace {

// Every signal whose default ends the program without a core: SIGUSR1,
// SIGUSR2 and SIGALRM would otherwise leave the lines asserted.
constexpr int kEndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,
                                  SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};
constexpr int kSlots = 8;

struct Slot {
  std::atomic<SignalAction> action{nullptr};
  std::atomic<std::intptr_t> context{0};
};

Slot slots[kSlots];
bool handlersInstalled = false;

static_assert(std::atomic<SignalAction>::is_always_lock_free);
static_assert(std::atomic<std::intptr_t>::is_always_lock_free);

void undoAndResignal(int signal) {
  runArmedActions();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

void installHandlers() {
  for (int signal : kEndingSignals) {
    struct sigaction previous {};
    sigaction(signal, nullptr, &previous);
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = undoAndResignal;
    action.sa_mask = endingSignals();
    sigaction(signal, &action, nullptr);
  }
  handlersInstalled = true;
}

// Null until main names the program: constructors run before.
const char* terminatingProgram = nullptr;
int terminateStatus = 2;

[[noreturn]] void endInOrder() {
  bool outOfMemory = true;
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
    } catch (...) {
      outOfMemory = false;
    }
  }
  runArmedActions();
  sayFromHandler(terminatingProgram != nullptr ? terminatingProgram
                                               : program_invocation_short_name);
  sayFromHandler(outOfMemory ? ": out of memory: raise the limit (ulimit -v) or free some memory\n"
                             : ": ended by an error it did not expect: please report it\n");
  _exit(terminateStatus);
}

// Before any other initialiser of the program: a global text made at start
// with too little memory ends in std::terminate before main is reached.
__attribute__((constructor(101))) void endInOrderFromTheStart() { std::set_terminate(endInOrder); }

}  // namespace

void endInOrderOnTerminate(const char* program, int status) {
  terminatingProgram = program;
  terminateStatus = status;
  std::set_terminate(endInOrder);
}

void runArmedActions() {
  for (int k = kSlots - 1; k >= 0; --k) {
    SignalAction action = slots[k].action.exchange(nullptr);
    if (action != nullptr) action(slots[k].context.load());
  }
}

int armOnSignals(SignalAction action, std::intptr_t context) {
  if (!handlersInstalled) installHandlers();
  for (int k = 0; k < kSlots; ++k) {
    if (slots[k].action.load() != nullptr) continue;
    slots[k].context.store(context);
    slots[k].action.store(action);
    return k;
  }
  return -1;
}

void disarmOnSignals(int slot) {
  if (slot >= 0 && slot < kSlots) slots[slot].action.store(nullptr);
}

EndingSignalsHeld::EndingSignalsHeld() {
  sigset_t ending = endingSignals();
  sigprocmask(SIG_BLOCK, &ending, &previous_);
}

EndingSignalsHeld::~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void sayFromHandler(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    ssize_t written = write(STDERR_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}
