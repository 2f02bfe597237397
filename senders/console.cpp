#include "senders/console.h"

#include <unistd.h>

#include <cstdio>

#include "common/help.h"
#include "protocol/protocol.h"
#include "senders/watch.h"

void ProgressConsole::figure(int n, std::int32_t sentInBlock) {
  std::printf("%d/64\r", n);
  flushStandardOutput();
  rowOpen_ = true;
  if (watch_ != nullptr) watch_->progress(n, sentInBlock);
}

void ProgressConsole::dataGone(std::int32_t sentInBlock) {
  if (watch_ != nullptr) watch_->bytesGone(sentInBlock);
}

void ProgressConsole::dataEnds(std::int32_t NbLu) {
  if (watch_ != nullptr) watch_->blockEnds(NbLu);
  std::printf("\n");
  rowOpen_ = false;
}

void ProgressConsole::closeRowOnTerminal() {
  if (!rowOpen_) return;
  flushStandardOutput();
  if (isatty(STDOUT_FILENO)) std::printf("\n");
  flushStandardOutput();
  rowOpen_ = false;
}

void ProgressConsole::beforeWait() { flushStandardOutput(); }

void TraceConsole::packetStarts(Step step) {
  if (step != Step::Request && step != Step::Data && step != Step::End) rowOpen_ = true;
  switch (step) {
    case Step::FirstReady: std::printf("Send : "); break;
    case Step::Ready:
    case Step::RequestAck: std::printf("\nSend : "); break;
    case Step::Continue:
    case Step::ContinueAck: std::printf("\nSend :"); break;
    case Step::End: muted_ = true; break;
    case Step::Request:
    case Step::Data: break;
  }
}

void TraceConsole::packetEnds(Step step) {
  if (step != Step::RequestAck) return;
  std::printf("\n");
  rowOpen_ = false;
}

void TraceConsole::replyStarts(Step step) {
  switch (step) {
    case Step::FirstReady:
    case Step::Ready:
    case Step::Request:
      std::printf("\nGet : ");
      rowOpen_ = true;
      break;
    case Step::Data:
    case Step::Continue:
      std::printf("\nGet :");
      rowOpen_ = true;
      break;
    case Step::RequestAck:
    case Step::ContinueAck:
    case Step::End: break;
  }
}

// Each traced byte is on stdout as soon as it has gone over: a device that
// falls silent in the middle of a packet, and the interrupt that follows,
// must not take what was sent and received with them.  The data bytes are
// never traced, so this costs a few writes per block.
void TraceConsole::byte(std::uint8_t Octet) {
  if (muted_) return;
  std::printf("%02X ", Octet);
  rowOpen_ = true;
  flushStandardOutput();
}

void TraceConsole::blockCount(std::int32_t NbLu) {
  std::printf("%d\n", NbLu);
  rowOpen_ = false;
}
