#include "bridge/firmware/serial.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <util/atomic.h>
#include <util/crc16.h>

#include "bridge/firmware/lines.h"
#include "bridge/protocol.h"

#define TX_RING 128u

/* The ring's ends are pointers, which the interrupt moves on and compares
   with fewer registers than indices. */
static volatile uint8_t rx[SERIAL_RING];
#define RX_END (rx + SERIAL_RING)
static volatile uint8_t* volatile rxHead = rx; /* written by the interrupt */
static volatile uint8_t* volatile rxTail = rx; /* written by the main loop */
static volatile uint8_t framesReady;
static volatile uint8_t arrived;
static volatile uint8_t overrun;
static volatile uint8_t abortAsked;
/* Where the ring stood when the host last asked to stop, and the frames
   that have come whole since: what came before is dropped, not after. */
static volatile uint8_t* volatile abortAt;
static volatile uint8_t framesSinceAbort;
static uint8_t lastWasDelimiter = 1;

static volatile uint8_t tx[TX_RING];
static volatile uint8_t txHead;
static volatile uint8_t txTail;

void serialStart(void) {
  UCSR0A = (1 << U2X0);
  UBRR0 = (uint16_t)(F_CPU / (8 * BRIDGE_BAUD) - 1);
  UCSR0C = (1 << UCSZ01) | (1 << UCSZ00);
  UCSR0B = (1 << RXEN0) | (1 << TXEN0) | (1 << RXCIE0);
}

ISR(USART_RX_vect) {
  uint8_t state = UCSR0A;
  uint8_t byte = UDR0;
  arrived = 1;
  if (state & ((1 << DOR0) | (1 << FE0))) overrun = 1;
  volatile uint8_t* head = rxHead;
  if (byte == 0) {
    /* A delimiter right after a delimiter is the host's empty frame: stop. */
    if (lastWasDelimiter) {
      abortAsked = 1;
      abortAt = head;
      framesSinceAbort = 0;
      linesAbort = 1;
      return;
    }
    lastWasDelimiter = 1;
  } else {
    lastWasDelimiter = 0;
  }
  volatile uint8_t* next = head + 1;
  if (next == RX_END) next = rx;
  if (next == rxTail) {
    overrun = 1;
    return;
  }
  *head = byte;
  rxHead = next;
  if (byte == 0) {
    ++framesReady;
    ++framesSinceAbort;
  }
}

ISR(USART_UDRE_vect) {
  if (txHead == txTail) {
    UCSR0B &= (uint8_t) ~(1 << UDRIE0);
    return;
  }
  UDR0 = tx[txTail];
  txTail = (uint8_t)((txTail + 1) & (TX_RING - 1));
}

uint8_t serialFramesReady(void) { return framesReady; }

uint8_t serialPartial(void) {
  volatile uint8_t* head;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) { head = rxHead; }
  return head != rxTail && framesReady == 0;
}

static uint8_t takeFlag(volatile uint8_t* flag) {
  uint8_t value;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
    value = *flag;
    *flag = 0;
  }
  return value;
}

uint8_t serialTakeArrival(void) { return takeFlag(&arrived); }
uint8_t serialTakeOverrun(void) { return takeFlag(&overrun); }

uint8_t serialTakeAbort(void) {
  uint8_t asked;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
    asked = abortAsked;
    if (asked) {
      abortAsked = 0;
      rxTail = abortAt;
      framesReady = framesSinceAbort;
    }
  }
  return asked;
}

/* The next byte of the ring, moving `at` on. */
static inline __attribute__((always_inline)) uint8_t nextByte(volatile uint8_t** at) {
  uint8_t byte = **at;
  if (++*at == RX_END) *at = rx;
  return byte;
}

/* One pass over the ring's bytes: it decodes and checks them as it goes,
   and gives the ring its room back once, at the delimiter. */
uint8_t serialTakeFrame(uint8_t* body, uint8_t capacity, uint16_t* check) {
  volatile uint8_t* at = rxTail;
  uint16_t sum = BRIDGE_CHECK_START;
  uint8_t length = 0;
  uint8_t bad = 0;
  uint8_t code = nextByte(&at);
  while (code != 0) {
    uint8_t byte = 0;
    for (uint8_t k = 1; k < code; ++k) {
      byte = nextByte(&at);
      if (byte == 0) break;
      if (length < capacity) {
        body[length++] = byte;
        sum = _crc_ccitt_update(sum, byte);
      } else {
        bad = 1;
      }
    }
    if (byte == 0 && code > 1) {
      /* Cut short: the delimiter came early. */
      bad = 1;
      break;
    }
    uint8_t next = nextByte(&at);
    if (next != 0 && code != 0xFF) {
      if (length < capacity) {
        body[length++] = 0;
        sum = _crc_ccitt_update(sum, 0);
      } else {
        bad = 1;
      }
    }
    code = next;
  }
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
    rxTail = at;
    --framesReady;
  }
  *check = sum;
  return bad ? 0 : length;
}

void serialDrop(void) {
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
    rxTail = rxHead;
    framesReady = 0;
  }
}

void serialPut(uint8_t byte) {
  uint8_t next = (uint8_t)((txHead + 1) & (TX_RING - 1));
  while (next == txTail) {
  }
  tx[txHead] = byte;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
    txHead = next;
    UCSR0B |= (1 << UDRIE0);
  }
}
