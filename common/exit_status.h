// The exit statuses of the kit's programs, named in one place.  Each
// program gives 0, 1 and 2 its own meaning, as its --help and its page say;
// a program that a signal ended returns 128 + the signal's number
// (common/signals.h).
#pragma once

// kadrix and peloran.
constexpr int EXIT_DONE = 0;           // the object was sent, the end exchange done
constexpr int EXIT_INPUT_FAILURE = 1;  // the file to send: refused, unreadable, changed
constexpr int EXIT_LINK_FAILURE = 2;   // the port, the device or the wire failed

// orvosim.
constexpr int EXIT_VALID = 0;       // a complete, valid transfer
constexpr int EXIT_INVALID = 1;     // the transfer broke the protocol, or no sender came
constexpr int EXIT_CANNOT_RUN = 2;  // the command line, the wire or the output failed

// orvoprobe.
constexpr int EXIT_USABLE = 0;     // the port can be had (and the device answered)
constexpr int EXIT_NO_DEVICE = 1;  // the port can be had, and no device answered
constexpr int EXIT_UNUSABLE = 2;   // the port cannot be had

// movret.
constexpr int EXIT_WRITTEN = 0;      // the image was written
constexpr int EXIT_NOT_WRITTEN = 1;  // it was not, with a message

// Every program but movret, which ends with EXIT_NOT_WRITTEN: memory ran out.
constexpr int EXIT_OUT_OF_MEMORY = 2;
// A wire cut short under a program: for a sender the link failed, and
// orvosim cannot run on.
constexpr int EXIT_WIRE_CUT = 2;
static_assert(EXIT_WIRE_CUT == EXIT_LINK_FAILURE && EXIT_WIRE_CUT == EXIT_CANNOT_RUN);
