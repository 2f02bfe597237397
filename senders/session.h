// What both senders do to bring the link up, and to end on a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/exit_status.h"
#include "link/driver.h"
#include "link/link_kinds.h"
#include "packets/packet.h"
#include "senders/console.h"

// What a sender must have sent of the size it announced (the size it
// measured, all of it, not the low 24 bits the device is told) for its
// transfer to be done.
enum class SentRule {
  ExactlyAnnounced,  // an image sent whole, neither shrunk nor grown
  AtLeastAnnounced,  // an application, which may be followed by more bytes
};
bool sentAsAnnounced(SentRule rule, std::uint32_t announced, std::uint64_t sent);

// A whole transfer as a sender makes it, from its command line on.
struct TransferPlan {
  const char* program;
  const char* path;
  const char* portText;
  unsigned pauseMilliseconds;  // after the lines are first released
  Announcement announcement;
  std::FILE* InFile;
  std::uint8_t* Buffer1;
  std::uint8_t* Buffer2;
  std::int32_t halfSize;
  std::uint8_t transferId;
  std::uint8_t continueId;
  // When what was sent breaks the rule: what went wrong and what to do, for
  // the message that gives both counts.
  SentRule sentRule;
  const char* mismatch;
  const char* mismatchAdvice;
};

// Reads the link settings, brings the link up, announces the object and
// sends InFile in blocks, showing it on console; a transfer that broke the
// plan's SentRule ends in failure.  Returns the exit status; every way out
// leaves the lines released.
int sendTransfer(const TransferPlan& plan, ProgressConsole& console);

// Selects the port (a port text naming a ppdev device gives that port's base
// address), prints the port line, opens the port, makes the ending
// signals release the lines, releases them and pauses.  When the port cannot
// be had, says why on stderr and returns null; nothing has gone over the
// link then.
std::unique_ptr<ByteLink> startLink(const char* program, const char* portText,
                                    const LinkSettings& settings, unsigned pauseMilliseconds);

// Releases the lines, where the port still lets it, after a wait ran out or
// the port failed, says so, and returns the exit status.
int reportLinkFailure(ByteLink& link, const char* program, const LinkFailure& failure);

// Releases the lines after a read of the input failed with readErrno, says
// so, and returns the exit status.
int reportReadFailure(ByteLink& link, const char* program, const char* path, int readErrno);
