/* The bridge: takes frames from the host over the UART (docs/bridge.md),
   does the bit handshake of each byte on the two lines itself, and answers
   every frame once it is done. */
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/sleep.h>
#include <avr/wdt.h>
#include <util/crc16.h>

#include "bridge/firmware/clock.h"
#include "bridge/firmware/lines.h"
#include "bridge/firmware/serial.h"
#include "bridge/protocol.h"

/* The protocol the hello names; a test builds a firmware that names
   another. */
#ifndef BRIDGE_HELLO_VERSION
#define BRIDGE_HELLO_VERSION BRIDGE_PROTOCOL_VERSION
#endif

/* A half-sent frame is dropped after this many chunks without a byte:
   just over a second. */
#define STALL_CHUNKS ((1000000UL + CLOCK_CHUNK_MICROSECONDS - 1) / CLOCK_CHUNK_MICROSECONDS)

static uint8_t body[BRIDGE_MOST_BODY];
static uint8_t out[BRIDGE_MOST_BODY];
static uint8_t expected; /* the sequence number of the next frame */
static uint8_t failed;   /* a failure not cleared yet: nothing is driven */

void clockStart(void) {
  TCCR1A = 0;
  TCCR1B = (1 << CS11);
  OCR1A = 0x8000;
  TIMSK1 = (1 << OCIE1A) | (1 << TOIE1);
}

/* They only wake the idle loop. */
EMPTY_INTERRUPT(TIMER1_COMPA_vect);
EMPTY_INTERRUPT(TIMER1_OVF_vect);

static void put32(uint8_t* at, uint32_t value) {
  for (uint8_t k = 0; k < 4; ++k, value >>= 8) at[k] = (uint8_t)value;
}

/* Appends the check to out[0..length) and sends it encoded: each run of
   bytes without a 0 behind a byte that says where the next 0 was, then
   the delimiter. */
static void sendOut(uint8_t length) {
  uint16_t check = BRIDGE_CHECK_START;
  for (uint8_t k = 0; k < length; ++k) check = _crc_ccitt_update(check, out[k]);
  out[length++] = (uint8_t)check;
  out[length++] = (uint8_t)(check >> 8);
  uint8_t start = 0;
  for (;;) {
    uint8_t end = start;
    while (end < length && out[end] != 0 && end - start < 254) ++end;
    serialPut((uint8_t)(end - start + 1));
    for (uint8_t k = start; k < end; ++k) serialPut(out[k]);
    if (end >= length) break;
    start = out[end] == 0 ? end + 1 : end;
    if (start >= length && out[end] == 0) {
      serialPut(1);
      break;
    }
  }
  serialPut(0);
}

static void answer(uint8_t seq, uint8_t status, const uint8_t detail[4]) {
  out[0] = BRIDGE_ANSWER;
  out[1] = seq;
  out[2] = status;
  out[3] = linesPulled();
  for (uint8_t k = 0; k < 4; ++k) out[4 + k] = detail ? detail[k] : 0;
  sendOut(BRIDGE_ANSWER_BODY - 2);
}

static void answerFailure(uint8_t seq, uint8_t status, uint8_t what) {
  const uint8_t detail[4] = {what, expected, 0, 0};
  linesRelease();
  failed = 1;
  answer(seq, status, detail);
}

static void hello(uint8_t seq, uint8_t flags) {
  out[0] = BRIDGE_HELLO;
  out[1] = seq;
  for (uint8_t k = 0; k < 4; ++k) out[2 + k] = (uint8_t)BRIDGE_MAGIC[k];
  out[6] = BRIDGE_HELLO_VERSION;
  out[7] = BRIDGE_FIRMWARE_MAJOR;
  out[8] = BRIDGE_FIRMWARE_MINOR;
  out[9] = (uint8_t)SERIAL_RING;
  out[10] = (uint8_t)(SERIAL_RING >> 8);
  out[11] = BRIDGE_MOST_DATA;
  out[12] = flags;
  sendOut(BRIDGE_HELLO_BODY - 2);
}

static void failureDetail(const struct HandshakeFailure* failure, uint8_t detail[4]) {
  detail[0] = failure->byte;
  detail[1] = failure->bit;
  detail[2] = failure->phase;
  detail[3] = failure->later;
}

static void doSend(uint8_t seq, uint8_t count) {
  struct HandshakeFailure failure;
  uint8_t detail[4] = {0, 0, 0, 0};
  uint8_t status = failed ? BRIDGE_REFUSED : linesSend(body + 2, count, &failure);
  if (status != BRIDGE_DONE && status != BRIDGE_REFUSED) {
    failed = 1;
    failureDetail(&failure, detail);
  }
  answer(seq, status, detail);
}

static void doReceive(uint8_t seq, uint8_t count) {
  struct HandshakeFailure failure;
  uint8_t status = BRIDGE_REFUSED;
  uint8_t* bytes = out + BRIDGE_DATA_HEAD;
  for (uint8_t k = 0; k < count; ++k) bytes[k] = 0;
  for (uint8_t k = 0; k < 4; ++k) out[4 + k] = 0;
  if (!failed) {
    status = linesReceive(bytes, count, &failure);
    if (status != BRIDGE_DONE) {
      failed = 1;
      failureDetail(&failure, out + 4);
    }
  }
  out[0] = BRIDGE_DATA;
  out[1] = seq;
  out[2] = status;
  out[3] = linesPulled();
  put32(out + 8, linesSlowestReaction());
  /* A receive that failed sends no bytes: none of them can be trusted. */
  sendOut((uint8_t)(BRIDGE_DATA_HEAD + (status == BRIDGE_DONE ? count : 0)));
  /* The reply is on its way meanwhile. */
  if (status == BRIDGE_DONE) linesHoldTurn();
}

static uint32_t get32(const uint8_t* at) {
  return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

static uint16_t chunksOf(uint32_t milliseconds) {
  if (milliseconds == 0) return 0;
  uint32_t chunks =
      (milliseconds * 1000ULL + CLOCK_CHUNK_MICROSECONDS - 1) / CLOCK_CHUNK_MICROSECONDS;
  return chunks > 0xFFFF ? 0xFFFF : (uint16_t)chunks;
}

static void handleFrame(void) {
  uint16_t check;
  uint8_t length = serialTakeFrame(body, BRIDGE_MOST_BODY, &check);
  if (length < 4 || check != 0) {
    answerFailure(length >= 2 ? body[1] : expected, BRIDGE_BAD_FRAME, BRIDGE_BAD_CHECK);
    return;
  }
  uint8_t kind = body[0];
  uint8_t seq = body[1];
  uint8_t fields = (uint8_t)(length - 4);
  if (kind == BRIDGE_VERSION) {
    hello(seq, 0);
    return;
  }
  if (kind == BRIDGE_CLEAR) {
    failed = 0;
    expected = (uint8_t)(seq + 1);
    linesRelease();
    answer(seq, BRIDGE_DONE, 0);
    return;
  }
  if (seq != expected) {
    answerFailure(seq, BRIDGE_BAD_FRAME, BRIDGE_FRAME_LOST);
    return;
  }
  expected = (uint8_t)(seq + 1);
  switch (kind) {
    case BRIDGE_SEND:
      if (fields < 1 || fields > BRIDGE_MOST_DATA) break;
      doSend(seq, fields);
      return;
    case BRIDGE_RECEIVE:
      if (fields != 1 || body[2] < 1 || body[2] > BRIDGE_MOST_DATA) break;
      doReceive(seq, body[2]);
      return;
    case BRIDGE_RELEASE:
      if (fields != 0) break;
      linesRelease();
      answer(seq, BRIDGE_DONE, 0);
      return;
    case BRIDGE_TIMEOUTS:
      if (fields != 8) break;
      linesSetLimits(chunksOf(get32(body + 2)), chunksOf(get32(body + 6)));
      answer(seq, BRIDGE_DONE, 0);
      return;
    case BRIDGE_PACE:
      if (fields != 0) break;
      out[0] = BRIDGE_MEASURED;
      out[1] = seq;
      put32(out + 2, linesSlowestReaction());
      put32(out + 6, linesLastHold());
      sendOut(BRIDGE_MEASURED_BODY - 2);
      return;
    default: answerFailure(seq, BRIDGE_BAD_FRAME, BRIDGE_BAD_KIND); return;
  }
  answerFailure(seq, BRIDGE_BAD_FRAME, BRIDGE_BAD_LENGTH);
}

/* Counts the time a half-sent frame has waited for its next byte. */
static uint16_t stallMark;
static uint16_t stallChunks;

static void watchStall(void) {
  uint16_t now = clockTicks();
  if (!serialPartial() || serialTakeArrival()) {
    stallMark = now;
    stallChunks = 0;
    return;
  }
  while ((uint16_t)(now - stallMark) >= CLOCK_CHUNK) {
    stallMark += CLOCK_CHUNK;
    ++stallChunks;
  }
  if (stallChunks >= STALL_CHUNKS) {
    serialDrop();
    answerFailure(expected, BRIDGE_BAD_FRAME, BRIDGE_FRAME_STALLED);
    stallChunks = 0;
  }
}

/* Nothing to do: sleep until a byte comes or the clock's compare match,
   twice a wrap, lets the stall be counted. */
static void idle(void) {
  cli();
  if (serialFramesReady() == 0) {
    sleep_enable();
    sei();
    sleep_cpu();
    sleep_disable();
  }
  sei();
}

int main(void) {
  linesRelease();
  MCUSR = 0;
  /* A firmware that hangs is reset, and a reset releases both lines. */
  wdt_enable(WDTO_1S);
  clockStart();
  /* The kit's own defaults, until the host sets its own. */
  linesSetLimits(chunksOf(5000), chunksOf(30000));
  serialStart();
  set_sleep_mode(SLEEP_MODE_IDLE);
  sei();
  hello(0, BRIDGE_HELLO_AT_RESET);
  for (;;) {
    wdt_reset();
    if (serialTakeAbort()) {
      linesAbort = 0;
      linesRelease();
      failed = 1;
      answer(expected, BRIDGE_ABORTED, 0);
    }
    if (serialTakeOverrun()) answerFailure(expected, BRIDGE_OVERRUN, 0);
    if (serialFramesReady() != 0) {
      handleFrame();
      continue;
    }
    watchStall();
    idle();
  }
}
