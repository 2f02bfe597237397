// Releasing the lines when a signal ends the program.
#pragma once

#include "link/port_backend.h"

// Makes SIGINT and SIGTERM release the lines with `release` and then end
// the program by the signal.
void armLineRelease(SignalSafeRelease release);
// The lines need no releasing any more: the port is about to be closed.
void disarmLineRelease();
