#include "bridge/firmware/serial.h"

#include <avr/interrupt.h>
#include <avr/io.h>
#include <util/atomic.h>

#include "bridge/firmware/lines.h"
#include "bridge/protocol.h"

#define TX_RING 128u

static volatile uint8_t rx[SERIAL_RING];
static volatile uint16_t rxHead; /* written by the interrupt */
static volatile uint16_t rxTail; /* written by the main loop */
static volatile uint8_t framesReady;
static volatile uint8_t arrived;
static volatile uint8_t overrun;
static volatile uint8_t abortAsked;
/* Where the ring stood when the host last asked to stop, and the frames
   that have come whole since: what came before is dropped, not after. */
static volatile uint16_t abortAt;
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
  if (byte == 0) {
    /* A delimiter right after a delimiter is the host's empty frame: stop. */
    if (lastWasDelimiter) {
      abortAsked = 1;
      abortAt = rxHead;
      framesSinceAbort = 0;
      linesAbort = 1;
      return;
    }
    lastWasDelimiter = 1;
  } else {
    lastWasDelimiter = 0;
  }
  uint16_t next = (rxHead + 1) & (SERIAL_RING - 1);
  if (next == rxTail) {
    overrun = 1;
    return;
  }
  rx[rxHead] = byte;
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
  uint16_t head;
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

uint8_t serialNext(void) {
  uint8_t byte = rx[rxTail];
  uint16_t next = (rxTail + 1) & (SERIAL_RING - 1);
  if (byte == 0) {
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE) {
      --framesReady;
      rxTail = next;
    }
  } else {
    ATOMIC_BLOCK(ATOMIC_RESTORESTATE) { rxTail = next; }
  }
  return byte;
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
