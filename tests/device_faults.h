// Every fault orvosim can play, and what each sender does against it: the
// table the tests of the faults run, over the virtual link and through the
// bridge alike.
#pragma once

#include <string>

// Packets, kadrix: 1 and 2 ready checks, 3 send request, 4 acknowledge,
// 5 data, 6 end.  peloran: 1 to 3 ready checks, 4 send request,
// 5 acknowledge, 6 data, 7 end.
struct Outcome {
  std::string value;     // the option's value for this sender
  const char* exchange;  // the exchange the sender names; null when it completes
};

struct InjectedFault {
  const char* what;
  const char* option;
  Outcome outcomes[2];  // kadrix, peloran
  const char* says;     // orvosim's line on what it did
  int deviceStatus;     // when orvosim ends by itself; else the test ends it
};

inline constexpr int kEndedByTest = -1;

inline const InjectedFault kFaults[] = {
    {"stall for good",
     "--stall",
     {{"packet:1", "ready check"}, {"packet:1", "ready check"}},
     "stalls for good",
     kEndedByTest},
    {"stall longer than the sender waits",
     "--stall",
     {{"byte:30,3", "data packet"}, {"byte:30,3", "send request"}},
     "stalls for 3 s",
     kEndedByTest},
    {"stall shorter than the sender waits",
     "--stall",
     {{"packet:2,0.3", nullptr}, {"packet:2,0.3", nullptr}},
     "stalls for 0.3 s",
     0},
    {"bits slower than the sender waits",
     "--slow-bits",
     {{"packet:2,1500", "ready check"}, {"packet:2,1500", "ready check"}},
     "answers every bit 1500 ms late",
     kEndedByTest},
    {"bits a little slow",
     "--slow-bits",
     {{"byte:0,1", nullptr}, {"byte:0,1", nullptr}},
     "answers every bit 1 ms late",
     0},
    {"vanish",
     "--vanish",
     {{"packet:5", "data packet"}, {"packet:5", "data packet"}},
     "vanishes, lines released as if unplugged",
     1},
    {"one-bit line stuck",
     "--stuck-line",
     {{"byte:4,one", "ready check"}, {"byte:4,one", "ready check"}},
     "holds the one-bit line asserted",
     kEndedByTest},
    {"zero-bit line stuck",
     "--stuck-line",
     {{"packet:5,zero", "data packet"}, {"packet:5,zero", "data packet"}},
     "holds the zero-bit line asserted",
     kEndedByTest},
    {"both lines stuck",
     "--stuck-line",
     {{"packet:3,both", "send request"}, {"packet:3,both", "ready check"}},
     "holds both lines asserted",
     kEndedByTest},
    {"reply too short",
     "--reply-length",
     {{"packet:1,2", "ready check"}, {"packet:1,2", "ready check"}},
     "answers the ready check with 2 reply bytes instead of 4",
     kEndedByTest},
    {"no reply",
     "--reply-length",
     {{"packet:1,0", "ready check"}, {"packet:1,0", "ready check"}},
     "answers the ready check with 0 reply bytes instead of 4",
     kEndedByTest},
    {"reply too long",
     "--reply-length",
     {{"packet:1,6", "ready check"}, {"packet:1,6", "ready check"}},
     "answers the ready check with 6 reply bytes instead of 4",
     kEndedByTest},
    {"last reply too short",
     "--reply-length",
     {{"packet:6,2", "end-of-transmission packet"}, {"packet:7,2", "end-of-transmission packet"}},
     "answers the end-of-transmission packet with 2 reply bytes",
     0},
    // The sender reads its 4 bytes and is done: nothing can see the rest.
    {"last reply too long",
     "--reply-length",
     {{"packet:6,8", nullptr}, {"packet:7,8", nullptr}},
     "answers the end-of-transmission packet with 8 reply bytes",
     kEndedByTest},
    {"noise in the other status bits",
     "--noise",
     {{"byte:0,7", nullptr}, {"byte:0", nullptr}},
     "sets random values in status bits 0-3, 6 and 7",
     0},
};
