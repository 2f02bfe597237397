#include "common/signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <new>

#include "common/files.h"
#include "common/fixed_text.h"
#include "common/wrap.h"

namespace {

// Every signal whose default ends the program and that a handler can
// catch: the ones sent from outside, the real-time ones (SIGRTMIN to
// SIGRTMAX, known only at run time), and the faults.  SIGKILL and SIGSTOP
// cannot be caught: nothing runs before they act.
constexpr int kSentSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1,
                                SIGUSR2, SIGALRM, SIGABRT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                SIGPROF, SIGIO,   SIGPWR,  SIGSYS,  SIGTRAP, SIGSTKFLT};
// Raised by the program's own fault as often as sent: never held back (a
// fault while one is blocked kills at once), and left to a handler that a
// sanitizer installed first.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSlots = 8;

struct Slot {
  std::atomic<SignalAction> action{nullptr};
  std::atomic<std::intptr_t> context{0};
};

Slot slots[kSlots];
bool handlersInstalled = false;

static_assert(std::atomic<SignalAction>::is_always_lock_free);
static_assert(std::atomic<std::intptr_t>::is_always_lock_free);

std::atomic<int> handledSignal{0};

void undoAndResignal(int signal) {
  handledSignal.store(signal);
  runArmedActions();
  // Still blocked while this handler runs: it acts, by its default, once
  // the handler returns (a fault, once the faulting access runs again).
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

sigset_t endingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kSentSignals) sigaddset(&set, signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

void installHandler(int signal, bool onlyOverDefault) {
  struct sigaction previous {};
  if (sigaction(signal, nullptr, &previous) != 0) return;
  if (previous.sa_handler == SIG_IGN) return;
  if (onlyOverDefault && ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL))
    return;
  struct sigaction action {};
  action.sa_handler = undoAndResignal;
  action.sa_mask = endingSignals();
  sigaction(signal, &action, nullptr);
}

void installHandlers() {
  for (int signal : kSentSignals) installHandler(signal, false);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) installHandler(signal, false);
  for (int signal : kFaultSignals) installHandler(signal, true);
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
  char line[512];
  FixedText text{line, sizeof line};
  text.add(terminatingProgram != nullptr ? terminatingProgram : program_invocation_short_name);
  text.add(outOfMemory ? ": out of memory: raise the limit (ulimit -v) or free some memory\n"
                       : ": ended by an error it did not expect: please report it\n");
  sayFromHandler(line);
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

int signalBeingHandled() { return handledSignal.load(); }

void sayFromHandler(const char* text) {
  std::size_t length = std::strlen(text);
  char rows[8192];
  std::size_t laidOut = layOutMessage({text, length}, rows, sizeof rows);
  // One too long for the rows is written as it is rather than cut.
  if (laidOut > 0 || length == 0)
    writeAll(STDERR_FILENO, rows, laidOut);
  else
    writeAll(STDERR_FILENO, text, length);
}
