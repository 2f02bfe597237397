// A simulated PC under the ppdev and direct-I/O backends: it defines the
// functions of link/port_os.h with what the kernel and the hardware do.
//
// - ppdev: /dev/parportN must be opened, then PPEXCL and PPCLAIM, before
//   PPWDATA and PPRSTATUS work (EINVAL otherwise, as the kernel answers);
//   PPRELEASE; close releases a claimed port.
// - direct I/O: ioperm grants a range; any access outside it is a violation.
// - /proc/sys/dev/parport/*/base-addr ("888\t1912\n") and /proc/ioports
//   ("  0378-037a : parport0") in their real formats.
// - the lines: open-collector, wired-OR with the device's drive, pulled up.
//   A line that both ends have released keeps reading asserted for
//   `riseReads` status reads, and the device does not see it released
//   before the PC could have (its next drive shows only after that).  The
//   status bits other than 4 and 5 take arbitrary values on every read.
// - the device: the device's end of a wire, played by orvosim or by a test.
//   Unless given a pace of its own, it sees every drive of the PC, however
//   short.  With one, it sees the PC's drive only as the level of the lines
//   at the moments it looks, as a device on a real cable does, and its own
//   drive changes only at those moments: a release shorter than its pace
//   can go unseen.  Its looks are computed from the simulation's own calls
//   and the clock, so the scheduler cannot make it miss a level that lasted
//   long enough.  Its own drive changes at most once between two port
//   accesses of the PC: the kit relies on a device holding the release of
//   its acknowledgment at the turn from a packet to its reply until the PC
//   has read it, and a device that took two steps there while the PC was
//   not running would hide it.  (A release written by a signal handler
//   reaches such a device only at the PC's next port access.)
//
// What the backends do out of turn is a violation: it goes to stderr and
// to the log as "violation: ...", and the access does not happen.
//
// The test-only program variants (kadrix_simulated, peloran_simulated) read
// their simulated PC from the environment:
//   ORVO_SIM_PORTS    the ports: "0:0x378,1:0xd010:nonode,2:0x278:noproc"
//                     (N:base; nonode: no /dev/parportN; noproc: a node
//                     with no port in /proc/sys/dev/parport; open=ERRNO,
//                     claim=ERRNO: that port's own fault, as below)
//   ORVO_SIM_IOPORTS  the text of /proc/ioports; unset, it lists the ports'
//                     ranges (base to base+2, base+3 to base+7, base+0x400
//                     to base+0x402) under a PCI bus window
//   ORVO_SIM_FAULTS   "open=EACCES,excl=EINVAL,claim=ENXIO,ioperm=EPERM,
//                     status=N,data=N" (the N-th status read or data write,
//                     from 1, fails with EIO)
//   ORVO_SIM_RISE     status reads a released line takes to read released
//   ORVO_SIM_PACE     "P[,N]": the device looks at the lines every P
//                     microseconds and takes a new level of the PC's drive
//                     only once it has seen it on N looks in a row (1 when
//                     not given)
//   ORVO_SIM_NOTICE   "K": the device notices a change of the PC's drive
//                     only after K status reads of the PC
//   ORVO_SIM_WIRE     the wire whose device end answers; unset, nothing does
//   ORVO_SIM_LOG      a file that gets every call but the port accesses
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace simulated_pc {

// The device's end of the simulated lines.
class DeviceEnd {
 public:
  virtual ~DeviceEnd() = default;
  // The PC has just written its data register.  May be called from a
  // signal handler.
  virtual void pcDrove(std::uint8_t) {}
  // The device's drive, taken at a status read of the PC; pc is the PC's
  // drive as the device sees it then.
  virtual std::uint8_t drive(std::uint8_t pc) = 0;
};

// A device that takes one step of the bit handshake at every status read
// the PC makes, the fastest a device can answer: it keeps every byte the
// PC sends and sends the bytes of toSend while the PC listens.
class InstantDevice : public DeviceEnd {
 public:
  std::vector<std::uint8_t> received;
  std::deque<std::uint8_t> toSend;
  std::uint8_t drive(std::uint8_t pc) override;

 private:
  enum class Phase { Idle, Acknowledging, Sending, Released };
  Phase phase_ = Phase::Idle;
  std::uint8_t own_ = 3;
  bool bit_ = false;
  int bitsIn_ = 0;
  std::uint8_t byteIn_ = 0;
  int bitsOut_ = 0;
};

struct Port {
  int number = 0;
  std::uint16_t base = 0x378;
  bool node = true;    // /dev/parportN exists (ppdev is loaded)
  bool listed = true;  // in /proc/sys/dev/parport (the parport driver has it)
  int openFault = 0;   // errno of open on this port's node, before Faults::open
  int claimFault = 0;  // errno of PPCLAIM on it, before Faults::claim
};

struct Faults {
  int open = 0;   // errno of open on a port's node
  int excl = 0;   // errno of PPEXCL
  int claim = 0;  // errno of PPCLAIM
  int ioperm = 0;
  long statusRead = 0;  // this status read, from 1, fails with EIO; 0: none
  long dataWrite = 0;
};

struct Config {
  std::vector<Port> ports;
  bool ioportsGiven = false;
  std::string ioports;
  Faults faults;
  int riseReads = 0;
  // The device's own pace: a look every paceMicroseconds (0: at every port
  // access), a new level taken after looksToNotice looks in a row, a change
  // noticed only after noticeReads status reads.
  double paceMicroseconds = 0;
  int looksToNotice = 1;
  int noticeReads = 0;
  // When above 0, the device's pace runs on the PC's port accesses, each
  // lasting this long, instead of on the real clock: a release then lasts
  // as long as the accesses that the PC makes during it, however long the
  // scheduler keeps the PC from running.
  double accessMicroseconds = 0;
  bool paced() const { return paceMicroseconds > 0 || looksToNotice > 1 || noticeReads > 0; }
  // The device end: a test's own, else the wire's (orvosim or a test on
  // it), else no device at all.
  DeviceEnd* device = nullptr;
  std::string wire;
  std::string log;
};

// Replaces the simulated PC; in-process tests call it before each case.
void configure(const Config& config);
// What the environment variables above say.  A setting it does not know, or
// a value it cannot read, ends the program with kBadSetting and a message.
constexpr int kBadSetting = 3;
Config fromEnvironment();

// The /proc/ioports text that lists these ports.
std::string ioportsFor(const std::vector<Port>& ports);

struct Counts {
  long dataWrites = 0;  // that took effect
  long statusReads = 0;
  std::uint8_t data = 3;  // the data register
};
Counts counts();
// Every line logged since configure, violations included.
std::vector<std::string> log();

}  // namespace simulated_pc
