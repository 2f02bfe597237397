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
static volatile uint8_t abortAsked;
/* Where the ring stood when the host last asked to stop, and the frames
   that have come whole since: what came before is dropped, not after. */
static volatile uint8_t* volatile abortAt;
static volatile uint8_t framesSinceAbort;

/* Flags of the receive interrupt, in a register that it sets and tests
   bits of without a working register. */
#define FLAGS GPIOR0
#define ARRIVED 0            /* a byte arrived */
#define OVERRUN 1            /* bytes were lost */
#define LAST_WAS_DELIMITER 2 /* the last byte was a 0 */

static volatile uint8_t tx[TX_RING];
static volatile uint8_t txHead;
static volatile uint8_t txTail;

void serialStart(void) {
  FLAGS = 1 << LAST_WAS_DELIMITER;
  UCSR0A = (1 << U2X0);
  UBRR0 = (uint16_t)(F_CPU / (8 * BRIDGE_BAUD) - 1);
  UCSR0C = (1 << UCSZ01) | (1 << UCSZ00);
  UCSR0B = (1 << RXEN0) | (1 << TXEN0) | (1 << RXCIE0);
}

/* The receive interrupt runs for every byte from the host, some 70
   cycles in all written out: in C it took 100, most of them to save and
   restore registers it need not use.  It does, in this order:
   - bytes lost (an overrun or a broken character): OVERRUN;
   - a 0 right after a 0, the host's stop: abortAsked and linesAbort set,
     abortAt the head, framesSinceAbort 0, and the byte is not kept;
   - else the byte goes in at the head, unless the ring is full (OVERRUN),
     and a 0 counts a frame whole.
   r1 is not taken for 0: the code it interrupts may be using it. */
ISR(USART_RX_vect, ISR_NAKED) {
  __asm__ volatile(
      "push r24\n\t"
      "in r24, __SREG__\n\t"
      "push r24\n\t"
      "push r25\n\t"
      "push r30\n\t"
      "push r31\n\t"
      "lds r24, %[status]\n\t"
      "lds r25, %[data]\n\t"
      "sbi %[flags], %[arrived]\n\t"
      "andi r24, %[broken]\n\t"
      "breq 1f\n\t"
      "sbi %[flags], %[overrun]\n\t"
      "1:\n\t"
      "lds r30, %[head]\n\t"
      "lds r31, %[head]+1\n\t"
      "tst r25\n\t"
      "brne 2f\n\t"
      "sbic %[flags], %[last]\n\t"
      "rjmp 5f\n\t"
      "sbi %[flags], %[last]\n\t"
      "rjmp 3f\n\t"
      "2:\n\t"
      "cbi %[flags], %[last]\n\t"
      "3:\n\t"
      "st Z+, r25\n\t"
      "cpi r30, lo8(%[end])\n\t"
      "ldi r24, hi8(%[end])\n\t"
      "cpc r31, r24\n\t"
      "brne 4f\n\t"
      "ldi r30, lo8(%[ring])\n\t"
      "ldi r31, hi8(%[ring])\n\t"
      "4:\n\t"
      "lds r24, %[tail]\n\t"
      "cp r30, r24\n\t"
      "lds r24, %[tail]+1\n\t"
      "cpc r31, r24\n\t"
      "breq 6f\n\t"
      "sts %[head]+1, r31\n\t"
      "sts %[head], r30\n\t"
      "tst r25\n\t"
      "brne 7f\n\t"
      "lds r24, %[ready]\n\t"
      "inc r24\n\t"
      "sts %[ready], r24\n\t"
      "lds r24, %[since]\n\t"
      "inc r24\n\t"
      "sts %[since], r24\n\t"
      "rjmp 7f\n\t"
      "5:\n\t"
      "ldi r24, 1\n\t"
      "sts %[asked], r24\n\t"
      "sts %[abort], r24\n\t"
      "sts %[at]+1, r31\n\t"
      "sts %[at], r30\n\t"
      "clr r24\n\t"
      "sts %[since], r24\n\t"
      "rjmp 7f\n\t"
      "6:\n\t"
      "sbi %[flags], %[overrun]\n\t"
      "7:\n\t"
      "pop r31\n\t"
      "pop r30\n\t"
      "pop r25\n\t"
      "pop r24\n\t"
      "out __SREG__, r24\n\t"
      "pop r24\n\t"
      "reti\n\t" ::[status] "n"(_SFR_MEM_ADDR(UCSR0A)),
      [data] "n"(_SFR_MEM_ADDR(UDR0)), [flags] "I"(_SFR_IO_ADDR(FLAGS)), [arrived] "I"(ARRIVED),
      [overrun] "I"(OVERRUN), [last] "I"(LAST_WAS_DELIMITER),
      [broken] "M"((1 << DOR0) | (1 << FE0)), [head] "i"(&rxHead), [tail] "i"(&rxTail),
      [ring] "i"(rx), [end] "i"(RX_END), [ready] "i"(&framesReady), [since] "i"(&framesSinceAbort),
      [asked] "i"(&abortAsked), [abort] "i"(&linesAbort), [at] "i"(&abortAt));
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

static uint8_t takeFlag(uint8_t bit) {
  uint8_t value;
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
    value = FLAGS & (uint8_t)(1 << bit);
    FLAGS &= (uint8_t) ~(1 << bit);
  }
  return value != 0;
}

uint8_t serialTakeArrival(void) { return takeFlag(ARRIVED); }
uint8_t serialTakeOverrun(void) { return takeFlag(OVERRUN); }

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
  uint8_t* out = body;
  uint8_t* const full = body + capacity;
  uint16_t sum = BRIDGE_CHECK_START;
  uint8_t bad = 0;
  uint8_t code = nextByte(&at);
  while (code != 0) {
    uint8_t byte = 0;
    for (uint8_t left = (uint8_t)(code - 1); left != 0; --left) {
      byte = nextByte(&at);
      if (byte == 0) break;
      if (out == full) {
        bad = 1;
        continue;
      }
      *out++ = byte;
      sum = _crc_ccitt_update(sum, byte);
    }
    if (byte == 0 && code > 1) {
      /* Cut short: the delimiter came early. */
      bad = 1;
      break;
    }
    uint8_t next = nextByte(&at);
    if (next != 0 && code != 0xFF) {
      if (out == full) {
        bad = 1;
      } else {
        *out++ = 0;
        sum = _crc_ccitt_update(sum, 0);
      }
    }
    code = next;
  }
  ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
    rxTail = at;
    --framesReady;
  }
  *check = sum;
  return bad ? 0 : (uint8_t)(out - body);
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
