/* The UART to the USB-serial chip: 1,000,000 baud, 8N1.  What the host
   sends lands in a ring by interrupt while the lines are driven; what the
   bridge answers leaves from another ring by interrupt. */
#ifndef ORVO_BRIDGE_SERIAL_H
#define ORVO_BRIDGE_SERIAL_H

#include <stdint.h>

/* The ring the host's frames wait in: the window the hello announces. */
#define SERIAL_RING 1024u

void serialStart(void);

/* Frames whose delimiter has arrived and that are still in the ring. */
uint8_t serialFramesReady(void);
/* Whether bytes of a frame whose delimiter has not arrived are in the
   ring. */
uint8_t serialPartial(void);
/* Whether a byte arrived since the last call. */
uint8_t serialTakeArrival(void);
/* Whether bytes were lost, since the last call: the ring was full or the
   UART overran or saw a broken character. */
uint8_t serialTakeOverrun(void);
/* Whether the host asked for everything to stop (an empty frame), since
   the last call.  What the ring held before is dropped then. */
uint8_t serialTakeAbort(void);
/* Takes the oldest ready frame out of the ring, decoded, into body:
   returns its length, check included, or 0 when it did not decode or did
   not fit in `capacity`.  *check is the check over what it decoded, 0 for
   a sound frame. */
uint8_t serialTakeFrame(uint8_t* body, uint8_t capacity, uint16_t* check);
/* Forgets every byte in the ring. */
void serialDrop(void);

/* Queues a byte to the host, waiting while the outgoing ring is full. */
void serialPut(uint8_t byte);

#endif
