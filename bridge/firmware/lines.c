/* The bit handshake, as the kit's bit engine does it on a parallel port
   (link/driver.cpp): four phases a bit, least significant bit first, each
   wait bounded, the pause after a received bit, the second read deciding
   the bit, and the turn held after a reply. */
#include "bridge/firmware/lines.h"

#include <avr/io.h>
#include <avr/wdt.h>

#include "bridge/firmware/clock.h"
#include "bridge/protocol.h"

#define ONE_BIT_LINE (1 << PB0)
#define ZERO_BIT_LINE (1 << PB1)
#define BOTH_LINES (ONE_BIT_LINE | ZERO_BIT_LINE)

/* The most reads the pause after a received bit spends waiting for the
   bridge's own acknowledgment line to read released, as the kit's. */
#define RELEASE_READS 64
/* The turn's hold: twice the slowest reaction, at least 20 us, at most
   100 ms. */
#define HOLD_FLOOR_TICKS (20000UL / BRIDGE_TICK_NANOSECONDS)
#define HOLD_CEILING_TICKS (100000000UL / BRIDGE_TICK_NANOSECONDS)

volatile uint8_t linesAbort;

static uint16_t firstLimit = 0;
static uint16_t laterLimit = 0;
static uint8_t answered;
static uint32_t slowest;
static uint32_t lastHold;

void linesRelease(void) {
  DDRB &= (uint8_t)~BOTH_LINES;
  PORTB &= (uint8_t)~BOTH_LINES;
}

uint8_t linesPulled(void) {
  uint8_t pin = PINB;
  return (uint8_t)(((pin & ONE_BIT_LINE) ? 0 : BRIDGE_ONE_BIT_PULLED) |
                   ((pin & ZERO_BIT_LINE) ? 0 : BRIDGE_ZERO_BIT_PULLED));
}

void linesSetLimits(uint16_t firstChunks, uint16_t laterChunks) {
  firstLimit = firstChunks;
  laterLimit = laterChunks;
  answered = 0;
}

uint32_t linesSlowestReaction(void) { return slowest; }
uint32_t linesLastHold(void) { return lastHold; }

/* A wait first polls the pin this many times, under 3 cycles each, before
   it looks at the clock: some 170 us in which the bridge sees a device's
   answer within a few cycles and leaves the wait for free.  A device that
   is late now and then costs no more.  The count is 8 bits, of fours.
   Only a slow wait resets the watchdog: a frame whose every wait ends just
   short of it takes 2,048 of them, some 0.36 s, within its second. */
#define FAST_POLLS 1020
/* Polls of a slow wait between two looks at the clock and the host's
   stop: a few microseconds, far within a chunk. */
#define SLOW_POLLS 32

/* The chunks the last slow wait counted: set by it alone, so that a
   caller that zeroes it before a wait can tell how long the wait was. */
static uint16_t slowChunks;

/* Whether (PINB & mask) == want, or != want when `differ`. */
static inline __attribute__((always_inline)) uint8_t linesAre(uint8_t mask, uint8_t want,
                                                              uint8_t differ) {
  return ((PINB & mask) == want) != differ;
}

/* Polls the lines until they are as linesAre asks: returns 0 then, or the
   failure.  It counts chunks of the 16-bit counter, so that the limit
   costs no 32-bit sums. */
static uint8_t __attribute__((noinline)) awaitSlowly(uint8_t mask, uint8_t want, uint8_t differ) {
  uint16_t mark = clockTicks();
  uint16_t chunks = 0;
  uint16_t limit = answered ? laterLimit : firstLimit;
  uint8_t failed = 0;
  wdt_reset();
  for (;;) {
    uint8_t polls = SLOW_POLLS;
    do {
      if (linesAre(mask, want, differ)) goto done;
    } while (--polls);
    if (linesAbort) {
      failed = BRIDGE_ABORTED;
      break;
    }
    if ((uint16_t)(clockTicks() - mark) >= CLOCK_CHUNK) {
      mark += CLOCK_CHUNK;
      wdt_reset();
      if (++chunks == limit && limit != 0) {
        failed = BRIDGE_TIMED_OUT;
        break;
      }
    }
  }
done:
  slowChunks = chunks;
  return failed;
}

/* Inlined with constant arguments, a poll is one skip on the pin's bit, 2
   cycles; the first comes before the count is set, and four come to a
   count, so that the bridge sees an answer within a few cycles. */
static inline __attribute__((always_inline)) uint8_t await(uint8_t mask, uint8_t want,
                                                           uint8_t differ) {
  if (__builtin_expect(linesAre(mask, want, differ), 1)) return 0;
  uint8_t rounds = FAST_POLLS / 4;
  do {
    if (linesAre(mask, want, differ)) return 0;
    if (linesAre(mask, want, differ)) return 0;
    if (linesAre(mask, want, differ)) return 0;
    if (linesAre(mask, want, differ)) return 0;
  } while (--rounds);
  return awaitSlowly(mask, want, differ);
}

static uint8_t fail(struct HandshakeFailure* failure, uint8_t status, uint8_t byte, uint8_t bit,
                    uint8_t phase) {
  linesRelease();
  failure->status = status;
  failure->byte = byte;
  failure->bit = bit;
  failure->phase = phase;
  failure->later = answered;
  return status;
}

/* One bit sent: 0, or the failure, with the wait it failed in at *phase. */
static inline __attribute__((always_inline)) uint8_t sendBit(uint8_t one, uint8_t* phase) {
  uint8_t failed;
  if (one) {
    DDRB |= ONE_BIT_LINE;
    if ((failed = await(ZERO_BIT_LINE, 0, 0))) {
      *phase = BRIDGE_AWAIT_ACKNOWLEDGMENT;
      return failed;
    }
    DDRB &= (uint8_t)~ONE_BIT_LINE;
    failed = await(ZERO_BIT_LINE, ZERO_BIT_LINE, 0);
  } else {
    DDRB |= ZERO_BIT_LINE;
    if ((failed = await(ONE_BIT_LINE, 0, 0))) {
      *phase = BRIDGE_AWAIT_ACKNOWLEDGMENT;
      return failed;
    }
    DDRB &= (uint8_t)~ZERO_BIT_LINE;
    failed = await(ONE_BIT_LINE, ONE_BIT_LINE, 0);
  }
  *phase = BRIDGE_AWAIT_ACK_RELEASE;
  return failed;
}

uint8_t linesSend(const uint8_t* bytes, uint8_t count, struct HandshakeFailure* failure) {
  uint8_t failed;
  /* Both lines must read released before a packet's bit: a line that the
     device keeps pulled would pass for its acknowledgment. */
  if ((failed = await(BOTH_LINES, BOTH_LINES, 0))) {
    uint8_t pulled = linesPulled();
    fail(failure, failed == BRIDGE_TIMED_OUT ? BRIDGE_LINE_STUCK : failed, 0, 0, 0);
    failure->phase = pulled;
    return failure->status;
  }
  for (uint8_t index = 0; index < count; ++index) {
    /* A quick device never lets a wait go slow, where the stop is seen. */
    if (linesAbort) return fail(failure, BRIDGE_ABORTED, index, 0, BRIDGE_AWAIT_ACKNOWLEDGMENT);
    uint8_t octet = bytes[index];
    uint8_t phase;
    /* Written out bit by bit: each tests its own bit of the byte, and no
       count or shift runs between two bits. */
#define SEND_BIT(bit)                                        \
  if ((failed = sendBit(octet & (1 << (bit)), &phase)) != 0) \
  return fail(failure, failed, index, (bit), phase)
    SEND_BIT(0);
    SEND_BIT(1);
    SEND_BIT(2);
    SEND_BIT(3);
    SEND_BIT(4);
    SEND_BIT(5);
    SEND_BIT(6);
    SEND_BIT(7);
#undef SEND_BIT
    answered = 1;
  }
  return 0;
}

/* Both lines released for twice the slowest reaction in the reply, at
   least the floor: a device that looks at the lines on its own clock must
   look while both are released, or it never sees its last bit
   acknowledged. */
void linesHoldTurn(void) {
  uint32_t hold = 2 * slowest;
  if (hold < HOLD_FLOOR_TICKS) hold = HOLD_FLOOR_TICKS;
  if (hold > HOLD_CEILING_TICKS) hold = HOLD_CEILING_TICKS;
  uint32_t held = 0;
  uint16_t mark = clockTicks();
  while (held < hold) {
    uint16_t now = clockTicks();
    held += (uint16_t)(now - mark);
    mark = now;
    if (linesAbort) break;
  }
  lastHold = held;
}

/* Takes the device's reaction that began at `start` and ended just now
   into the slowest of the reply; slowChunks was zeroed before its wait. */
static void __attribute__((noinline)) noteReaction(uint16_t start) {
  uint16_t ticks = (uint16_t)(clockTicks() - start);
  uint32_t elapsed = ticks;
  if (slowChunks != 0) {
    /* The 16-bit difference lost whole wraps: the chunks give them back. */
    uint16_t counted = (uint16_t)(slowChunks << 14);
    elapsed = ((uint32_t)(slowChunks >> 2) << 16) + counted + (uint16_t)(ticks - counted);
  }
  if (elapsed > slowest) slowest = elapsed;
}

uint8_t linesReceive(uint8_t* bytes, uint8_t count, struct HandshakeFailure* failure) {
  uint8_t failed;
  slowest = 0;
  for (uint8_t index = 0; index < count; ++index) {
    if (linesAbort) return fail(failure, BRIDGE_ABORTED, index, 0, BRIDGE_AWAIT_BIT);
    uint8_t octet = 0;
    for (uint8_t bit = 0; bit < 8; ++bit) {
      uint16_t start = clockTicks();
      slowChunks = 0;
      if ((failed = await(BOTH_LINES, BOTH_LINES, 1)))
        return fail(failure, failed, index, bit, BRIDGE_AWAIT_BIT);
      answered = 1;
      /* The device's reaction to the last release, within this reply. */
      if ((index | bit) != 0) noteReaction(start);
      /* The second read alone decides the bit. */
      uint8_t ownAcknowledgment;
      start = clockTicks();
      slowChunks = 0;
      if ((PINB & BOTH_LINES) == ZERO_BIT_LINE) {
        octet |= (uint8_t)(1 << bit);
        DDRB |= ZERO_BIT_LINE;
        ownAcknowledgment = ZERO_BIT_LINE;
        failed = await(ONE_BIT_LINE, ONE_BIT_LINE, 0);
      } else {
        DDRB |= ONE_BIT_LINE;
        ownAcknowledgment = ONE_BIT_LINE;
        failed = await(ZERO_BIT_LINE, ZERO_BIT_LINE, 0);
      }
      DDRB &= (uint8_t)~BOTH_LINES;
      if (failed) return fail(failure, failed, index, bit, BRIDGE_AWAIT_BIT_RELEASE);
      noteReaction(start);
      /* Until the acknowledgment reads released, the next bit's first
         reads would take it for the device's. */
      for (uint8_t reads = 0; reads < RELEASE_READS && (PINB & ownAcknowledgment) == 0; ++reads) {
      }
    }
    bytes[index] = octet;
  }
  return 0;
}
