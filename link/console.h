// What a sender shows of a transfer: the progress figures, and for peloran
// a trace of the protocol.  The packet layer reports every step to one of
// these and prints nothing itself.
#pragma once

#include <cstdint>

#include "link/protocol.h"

class TransferWatch;

// The command ID of a step's packet, and the name of its exchange.
std::uint8_t commandOf(Step step);
const char* exchangeOf(Step step);

// What the packet layer reports of a transfer as it goes.
class Console {
 public:
  virtual ~Console() = default;
  virtual void packetStarts(Step step) = 0;
  virtual void packetEnds(Step step) = 0;
  virtual void replyStarts(Step step) = 0;
  // A byte of a packet or a reply has gone over the link; the data bytes of
  // a block are not reported.
  virtual void byte(std::uint8_t Octet) = 0;
  // A data packet's header has gone out, for a block of NbLu bytes.
  virtual void blockCount(std::int32_t NbLu) = 0;
  // Progress figure n: n / 64 of a full block is on its way, sentInBlock
  // bytes of it have gone.
  virtual void figure(int n, std::int32_t sentInBlock) = 0;
  // The block's NbLu data bytes have all gone out.
  virtual void dataEnds(std::int32_t NbLu) = 0;
  // A wait on the device comes next.
  virtual void beforeWait() = 0;
};

// The progress figures alone: kadrix's console.
class ProgressConsole : public Console {
 public:
  void packetStarts(Step) override {}
  void packetEnds(Step) override {}
  void replyStarts(Step) override {}
  void byte(std::uint8_t) override {}
  void blockCount(std::int32_t) override {}
  void figure(int n, std::int32_t sentInBlock) override;
  void dataEnds(std::int32_t NbLu) override;
  // What was printed is seen before the device is waited on.
  void beforeWait() override;
  // The live display of a terminal, shown along with the figures; none by
  // default.
  void watchWith(TransferWatch* watch) { watch_ = watch; }
  // When stdout is a terminal and its row was left open, ends it, so that
  // what comes next (a prompt) does not land on it.
  void closeRowOnTerminal();

 protected:
  // Something stands on stdout's current row.
  bool rowOpen_ = false;

 private:
  TransferWatch* watch_ = nullptr;
};

// Every byte of every packet and reply in hexadecimal, but the data bytes
// and the end exchange, with labels and each block's count: peloran's.
class TraceConsole : public ProgressConsole {
 public:
  void packetStarts(Step step) override;
  void packetEnds(Step step) override;
  void replyStarts(Step step) override;
  void byte(std::uint8_t Octet) override;
  void blockCount(std::int32_t NbLu) override;

 private:
  bool muted_ = false;
};
