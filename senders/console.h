// What a sender shows of a transfer: the progress figures, and for peloran
// a trace of the protocol.  The packet layer reports every step to one of
// these consoles (packets/packet.h) and prints nothing itself.
#pragma once

#include <cstdint>

#include "packets/packet.h"
#include "protocol/protocol.h"

class TransferWatch;

// The progress figures alone: kadrix's console.
class ProgressConsole : public Console {
 public:
  void packetStarts(Step) override {}
  void packetEnds(Step) override {}
  void replyStarts(Step) override {}
  void byte(std::uint8_t) override {}
  void blockCount(std::int32_t) override {}
  void figure(int n, std::int32_t sentInBlock) override;
  void dataGone(std::int32_t sentInBlock) override;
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
