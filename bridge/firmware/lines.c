/* The bit handshake, as the kit's bit engine does it on a parallel port
   (link/driver.cpp): four phases a bit, least significant bit first, each
   wait bounded, the pause after a received bit, the second read deciding
   the bit, and the turn held after a reply. */
#include "bridge/firmware/lines.h"

#include <avr/io.h>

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

/* Polls the lines until `done` holds: returns 0 then, or the failure.  The
   clock is read at every poll, but the 32-bit time only once the wait has
   lasted a chunk: a device that answers at once costs a few cycles. */
#define AWAIT(done, failed, elapsed)                                              \
  do {                                                                            \
    uint16_t mark_ = clockTicks();                                                \
    uint16_t chunks_ = 0;                                                         \
    uint16_t limit_ = answered ? laterLimit : firstLimit;                         \
    for (;;) {                                                                    \
      uint8_t pin_ = PINB;                                                        \
      if (done) break;                                                            \
      if (linesAbort) {                                                           \
        failed = BRIDGE_ABORTED;                                                  \
        break;                                                                    \
      }                                                                           \
      if ((uint16_t)(clockTicks() - mark_) >= CLOCK_CHUNK) {                      \
        mark_ += CLOCK_CHUNK;                                                     \
        if (++chunks_ == limit_ && limit_ != 0) {                                 \
          failed = BRIDGE_TIMED_OUT;                                              \
          break;                                                                  \
        }                                                                         \
      }                                                                           \
    }                                                                             \
    elapsed = (uint32_t)chunks_ * CLOCK_CHUNK + (uint16_t)(clockTicks() - mark_); \
  } while (0)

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

uint8_t linesSend(const uint8_t* bytes, uint8_t count, struct HandshakeFailure* failure) {
  uint8_t failed = 0;
  uint32_t elapsed;
  /* Both lines must read released before a packet's bit: a line that the
     device keeps pulled would pass for its acknowledgment. */
  AWAIT((pin_ & BOTH_LINES) == BOTH_LINES, failed, elapsed);
  if (failed) {
    uint8_t pulled = linesPulled();
    fail(failure, failed == BRIDGE_TIMED_OUT ? BRIDGE_LINE_STUCK : failed, 0, 0, 0);
    failure->phase = pulled;
    return failure->status;
  }
  for (uint8_t index = 0; index < count; ++index) {
    uint8_t octet = bytes[index];
    for (uint8_t bit = 0; bit < 8; ++bit, octet >>= 1) {
      if (octet & 1) {
        DDRB |= ONE_BIT_LINE;
        AWAIT((pin_ & ZERO_BIT_LINE) == 0, failed, elapsed);
        if (failed) return fail(failure, failed, index, bit, BRIDGE_AWAIT_ACKNOWLEDGMENT);
        DDRB &= (uint8_t)~ONE_BIT_LINE;
        AWAIT((pin_ & ZERO_BIT_LINE) != 0, failed, elapsed);
      } else {
        DDRB |= ZERO_BIT_LINE;
        AWAIT((pin_ & ONE_BIT_LINE) == 0, failed, elapsed);
        if (failed) return fail(failure, failed, index, bit, BRIDGE_AWAIT_ACKNOWLEDGMENT);
        DDRB &= (uint8_t)~ZERO_BIT_LINE;
        AWAIT((pin_ & ONE_BIT_LINE) != 0, failed, elapsed);
      }
      if (failed) return fail(failure, failed, index, bit, BRIDGE_AWAIT_ACK_RELEASE);
      answered = 1;
    }
  }
  (void)elapsed;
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

uint8_t linesReceive(uint8_t* bytes, uint8_t count, struct HandshakeFailure* failure) {
  uint8_t failed = 0;
  uint32_t elapsed;
  slowest = 0;
  for (uint8_t index = 0; index < count; ++index) {
    uint8_t octet = 0;
    for (uint8_t bit = 0; bit < 8; ++bit) {
      AWAIT((pin_ & BOTH_LINES) != BOTH_LINES, failed, elapsed);
      if (failed) return fail(failure, failed, index, bit, BRIDGE_AWAIT_BIT);
      /* The device's reaction to the last release, within this reply. */
      if ((index | bit) != 0 && elapsed > slowest) slowest = elapsed;
      /* The second read alone decides the bit. */
      uint8_t ownAcknowledgment;
      if ((PINB & BOTH_LINES) == ZERO_BIT_LINE) {
        octet |= (uint8_t)(1 << bit);
        DDRB |= ZERO_BIT_LINE;
        ownAcknowledgment = ZERO_BIT_LINE;
        AWAIT((pin_ & ONE_BIT_LINE) != 0, failed, elapsed);
      } else {
        DDRB |= ONE_BIT_LINE;
        ownAcknowledgment = ONE_BIT_LINE;
        AWAIT((pin_ & ZERO_BIT_LINE) != 0, failed, elapsed);
      }
      DDRB &= (uint8_t)~BOTH_LINES;
      if (failed) return fail(failure, failed, index, bit, BRIDGE_AWAIT_BIT_RELEASE);
      answered = 1;
      if (elapsed > slowest) slowest = elapsed;
      /* Until the acknowledgment reads released, the next bit's first
         reads would take it for the device's. */
      for (uint8_t reads = 0; reads < RELEASE_READS && (PINB & ownAcknowledgment) == 0; ++reads) {
      }
    }
    bytes[index] = octet;
  }
  return 0;
}
