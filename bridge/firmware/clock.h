/* The firmware's clock: Timer1 counting at 2 MHz (a tick of 500 ns),
   wrapping every 32.768 ms.  Waits count it in chunks of 8.192 ms, so that
   a wait reads only the 16-bit counter while it lasts. */
#ifndef ORVO_BRIDGE_CLOCK_H
#define ORVO_BRIDGE_CLOCK_H

#include <avr/io.h>
#include <stdint.h>

#define CLOCK_CHUNK 0x4000u
#define CLOCK_CHUNK_MICROSECONDS 8192UL

/* Starts the counter, and its compare match twice a wrap, which wakes the
   idle loop often enough to count chunks. */
void clockStart(void);

/* Only the main loop reads the counter: no interrupt touches the 16-bit
   registers' shared high byte. */
static inline uint16_t clockTicks(void) { return TCNT1; }

#endif
