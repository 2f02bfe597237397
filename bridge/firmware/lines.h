/* The two lines of the link cable on PB0 (the one-bit line) and PB1 (the
   zero-bit line), open-collector: a line is pulled by making its pin an
   output at 0 and released by making it an input without its pull-up.  No
   pin is ever driven high: PORTB's two bits stay 0 from the start. */
#ifndef ORVO_BRIDGE_LINES_H
#define ORVO_BRIDGE_LINES_H

#include <stdint.h>

/* Where the last failure of the handshake was, for its answer. */
struct HandshakeFailure {
  uint8_t status; /* BRIDGE_TIMED_OUT, BRIDGE_LINE_STUCK or BRIDGE_ABORTED */
  uint8_t byte;   /* index of the byte in its frame */
  uint8_t bit;
  uint8_t phase; /* BRIDGE_AWAIT_* */
  uint8_t later; /* 1: the later time-out ran out, 0: the first answer's */
};

/* Both lines released: done at start-up and on every way out of a bit. */
void linesRelease(void);
/* The lines as read, in BRIDGE_*_PULLED bits. */
uint8_t linesPulled(void);

/* How long a wait may last, in chunks of 8.192 ms; 0 waits for ever.  The
   first limit holds until the device has answered once since the last
   call. */
void linesSetLimits(uint16_t firstChunks, uint16_t laterChunks);

/* Set by the serial side when the host asks for everything to stop: a wait
   then gives up at once. */
extern volatile uint8_t linesAbort;

/* Both return 0, or the failure's status with *failure filled in; the
   lines are released either way. */
uint8_t linesSend(const uint8_t* bytes, uint8_t count, struct HandshakeFailure* failure);
uint8_t linesReceive(uint8_t* bytes, uint8_t count, struct HandshakeFailure* failure);

/* After a reply received: both lines released for twice the slowest
   reaction in it, at least 20 us, before anything else is driven. */
void linesHoldTurn(void);

/* The device's slowest reaction in the last reply received and how long
   the turn after it was held, in ticks. */
uint32_t linesSlowestReaction(void);
uint32_t linesLastHold(void);

#endif
