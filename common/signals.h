// What must be undone when a signal ends the program: the link's lines
// released, a temporary file removed.  Every signal whose default ends the
// program runs every armed action, from the highest slot down, and then
// ends the program by the same signal: those sent from outside (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGABRT,
// SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS, SIGTRAP,
// SIGSTKFLT, SIGRTMIN to SIGRTMAX) and the faults (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, unless a sanitizer handles them).  SIGKILL and SIGSTOP cannot be
// caught.  A freed slot is taken again by the next action armed, so no
// action may rely on running before another.  A signal that the program
// inherited as ignored stays ignored.
#pragma once

#include <csignal>
#include <cstdint>

// Called from a signal handler: it may only call what a handler may call,
// and its context must stay valid while it is armed.
using SignalAction = void (*)(std::intptr_t context);

// Arms an action; returns its slot for disarmOnSignals, or -1 when all the
// slots are taken.
int armOnSignals(SignalAction action, std::intptr_t context);
// The action is no longer needed; a slot of -1 is ignored.
void disarmOnSignals(int slot);

// The ending signal whose handler is running the armed actions, for an
// action that names it; 0 when they run for another reason.
int signalBeingHandled();

// Writes text to stderr whole, laid out as sayOnStderr lays out a message
// (layOutMessage), with nothing a signal handler may not call.
void sayFromHandler(const char* text);

// Runs every armed action, from the highest slot down, and disarms it: for a
// handler of another signal that must end the program cleanly.
void runArmedActions();

// Holds the ending signals back while it lives (all but the faults), for a
// step that makes something and arms its clean-up: no signal can come
// between the two.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// Makes the end of the program by std::terminate an orderly one: the armed
// actions run (lines released, files removed), a line on stderr says why,
// and the program ends with status.  Most often the cause is memory: an
// exception cannot even be made when none is left, and a bad_alloc that
// nothing catches ends here too.
void endInOrderOnTerminate(const char* program, int status);
