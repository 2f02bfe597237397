/* The bridge's host protocol (docs/bridge.md): what the firmware and the
   host both read and write.  Plain C, so that the firmware's avr-gcc and the
   kit's C++ compiler share one copy. */
#ifndef ORVO_BRIDGE_PROTOCOL_H
#define ORVO_BRIDGE_PROTOCOL_H

#include <stdint.h>

#define BRIDGE_PROTOCOL_VERSION 1
#define BRIDGE_FIRMWARE_MAJOR 1
#define BRIDGE_FIRMWARE_MINOR 0
#define BRIDGE_BAUD 1000000UL

/* The four bytes every hello starts with. */
#define BRIDGE_MAGIC "ORVB"

/* Most data bytes in one send frame, and most bytes asked for by one
   receive frame. */
#define BRIDGE_MOST_DATA 128

/* Frames the host sends. */
enum {
  BRIDGE_VERSION = 'V',  /* -> hello */
  BRIDGE_SEND = 'S',     /* data bytes -> answer */
  BRIDGE_RECEIVE = 'R',  /* a count -> data */
  BRIDGE_RELEASE = 'L',  /* -> answer, with the lines as read */
  BRIDGE_TIMEOUTS = 'T', /* first answer, later: milliseconds, 32 bits each -> answer */
  BRIDGE_CLEAR = 'C',    /* -> answer */
  BRIDGE_PACE = 'P'      /* -> measured */
};

/* Frames the bridge sends. */
enum { BRIDGE_HELLO = 'H', BRIDGE_ANSWER = 'A', BRIDGE_DATA = 'D', BRIDGE_MEASURED = 'M' };

/* The status of an answer or a data frame. */
enum {
  BRIDGE_DONE = 0,
  BRIDGE_TIMED_OUT = 1,
  BRIDGE_LINE_STUCK = 2,
  BRIDGE_OVERRUN = 3,
  BRIDGE_BAD_FRAME = 4,
  BRIDGE_REFUSED = 5,
  BRIDGE_ABORTED = 6
};

/* What a bad frame was: the first byte of its detail. */
enum {
  BRIDGE_BAD_CHECK = 1,
  BRIDGE_BAD_LENGTH = 2,
  BRIDGE_BAD_KIND = 3,
  BRIDGE_FRAME_LOST = 4,
  BRIDGE_FRAME_STALLED = 5
};

/* Where a wait ran out: the third byte of a time-out's detail. */
enum {
  BRIDGE_AWAIT_ACKNOWLEDGMENT = 1, /* a bit sent: the device's acknowledgment */
  BRIDGE_AWAIT_ACK_RELEASE = 2,    /* a bit sent: the acknowledgment released */
  BRIDGE_AWAIT_BIT = 3,            /* a bit received: the device pulling a line */
  BRIDGE_AWAIT_BIT_RELEASE = 4     /* a bit received: its line released */
};

/* Bits of an answer's lines byte: set while the line reads pulled. */
#define BRIDGE_ONE_BIT_PULLED 0x01
#define BRIDGE_ZERO_BIT_PULLED 0x02

/* Bit of a hello's flags: sent by itself, as the firmware started. */
#define BRIDGE_HELLO_AT_RESET 0x01

/* The firmware's clock: one tick is this many nanoseconds. */
#define BRIDGE_TICK_NANOSECONDS 500

/* Sizes of the bodies, check included. */
#define BRIDGE_HELLO_BODY \
  15 /* kind seq magic[4] protocol major minor buffer[2] most flags check[2] */
#define BRIDGE_ANSWER_BODY 10 /* kind seq status lines detail[4] check[2] */
#define BRIDGE_DATA_HEAD \
  12 /* kind seq status lines detail[4] slowest[4], then the bytes, check[2] */
#define BRIDGE_MEASURED_BODY 12 /* kind seq slowest[4] hold[4] check[2] */
/* The longest frame either side sends: a data frame with the most bytes. */
#define BRIDGE_MOST_BODY (BRIDGE_DATA_HEAD + BRIDGE_MOST_DATA + 2)
/* A body encoded: one more byte, and the delimiter. */
#define BRIDGE_MOST_ENCODED (BRIDGE_MOST_BODY + 2)

/* The check of every frame: CRC-16 with the polynomial 0x1021 taken
   reflected (0x8408), starting from 0xFFFF, without a final inversion, as
   avr-libc's _crc_ccitt_update computes it; sent low byte first. */
#define BRIDGE_CHECK_START 0xFFFF
#define BRIDGE_CHECK_POLYNOMIAL 0x8408

#endif
