/*
 * Runs peloran against a simulated device and compares its console output, its exit status and the
 * bytes the device saved with what the container calls for. A transfer test writes a container
 * into a folder of its own and hands it to runTransfer, which starts orvosim and then peloran on
 * the same link; the saved file is read back afterwards. The expected output is written out by
 * hand in the first test and built block by block by expectedTrace in the others. The last test
 * starts peloran with no device, since its containers must be refused before the port is selected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "tests/container_builder.h"
#include "tests/joined_rows.h"
#include "tests/named_link.h"
#include "tests/process.h"
#include "tests/simulated_sender.h"

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr long kHalf = 32768;
// What orvosim is told to answer. kReply4 and kReply8 are the same bytes as peloran prints them,
// so the three must change together.
const std::vector<std::string> kReplies = {"--reply4", "11223344", "--reply8", "5566778899AABBCC"};
const char* const kReply4 = "11 22 33 44 ";
const char* const kReply8 = "55 66 77 88 99 AA BB CC ";

std::vector<std::string> peloran(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program("peloran")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Each byte is followed by a space, the last one too, as the trace prints them. The mask keeps a
// value to two digits, so pair has room.
std::string hexBytes(const std::vector<unsigned>& bytes) {
  std::string text;
  char pair[8];
  for (unsigned byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02X ", byte & 0xFF);
    text += pair;
  }
  return text;
}

// The console output of a whole transfer of `sent` (everything from the
// first payload byte to the end of the file), announced as name and AppSize.
std::string expectedTrace(const std::string& name, std::uint32_t AppSize,
                          const std::vector<unsigned char>& sent) {
  std::string out = "Using port : 0x378\nSend : 00 68 00 00 \nGet : ";
  out += kReply4;
  // The same check is sent twice, and both rounds get the four-byte reply.
  for (int check = 0; check < 2; ++check)
    out += std::string("\nSend : 08 68 00 00 \nGet : ") + kReply4;
  // The size goes low byte first: 70000 is 0x011170, so 70 11 01, then a fixed 00. For the name
  // ABC the request ends 24 03 41 42 43.
  std::vector<unsigned> request = {AppSize & 0xFF,
                                   AppSize >> 8 & 0xFF,
                                   AppSize >> 16 & 0xFF,
                                   0x00,
                                   0x24,
                                   static_cast<unsigned>(name.size())};
  for (char c : name) request.push_back(static_cast<unsigned char>(c));
  // The checksum is the plain sum of the request's bytes, low byte first. For ABC with 70000 bytes
  // it is 367, or 0x016F, printed as 6F 01.
  unsigned sum = 0;
  for (unsigned byte : request) sum += byte;
  out += hexBytes({0x08, 0xC9, static_cast<unsigned>(request.size()), 0x00});
  out += hexBytes(request) + hexBytes({sum & 0xFF, sum >> 8 & 0xFF});
  out += std::string("\nGet : ") + kReply8 + "\nSend : 08 56 00 00 \n";
  std::size_t offset = 0;
  for (;;) {
    // A block holds at most 65536 bytes, two halves of kHalf.
    std::size_t NbLu = std::min<std::size_t>(sent.size() - offset, 2 * kHalf);
    unsigned blockSum = 0;
    for (std::size_t k = 0; k < NbLu; ++k) blockSum += sent[offset + k];
    // The length field has 16 bits, so a full block of 65536 shows as 00 00, just as an empty one
    // does; the decimal figure after it tells them apart.
    out += hexBytes(
        {0x88, 0x15, static_cast<unsigned>(NbLu & 0xFF), static_cast<unsigned>(NbLu >> 8 & 0xFF)});
    out += std::to_string(NbLu) + "\n" + progressLine(static_cast<long>(NbLu), kHalf);
    out += hexBytes({blockSum & 0xFF, blockSum >> 8 & 0xFF}) + "\nGet :" + kReply4;
    offset += NbLu;
    // A block that is not full ends the transfer. A payload of exactly 65536 bytes is therefore
    // followed by an empty block, and 131072 bytes make three blocks.
    if (NbLu != 2 * kHalf) return out;
    out += std::string("\nSend :08 78 00 00 \nGet :") + kReply8 + "\nSend :88 56 00 00 ";
  }
}

// The trace is written out here without expectedTrace, so a slip in that helper does not carry
// over into this test. 70000 bytes make a full block and one of 4464, which is 0x1170 and shows as
// 70 11.
TEST(PeloranTransfer, TheApplicationAbcOf70000Bytes) {
  TempDir dir;
  auto payload = patternBytes(70000);
  writeFile(dir.path("abc.xxu"), container({{"ABC", payload}}));
  Transfer run = runTransfer(
      dir, peloran({dir.path("abc.xxu")}),
      {"--save", dir.path("saved"), kReplies[0], kReplies[1], kReplies[2], kReplies[3]});
  unsigned sum1 = 0, sum2 = 0;
  for (std::size_t k = 0; k < 65536; ++k) sum1 += payload[k];
  for (std::size_t k = 65536; k < payload.size(); ++k) sum2 += payload[k];
  std::string figures1 = progressLine(65536, kHalf), figures2 = progressLine(4464, kHalf);
  const std::string expected =
      "Using port : 0x378\n"
      "Send : 00 68 00 00 "
      "\nGet : 11 22 33 44 "
      "\nSend : 08 68 00 00 "
      "\nGet : 11 22 33 44 "
      "\nSend : 08 68 00 00 "
      "\nGet : 11 22 33 44 08 C9 09 00 70 11 01 00 24 03 41 42 43 6F 01 "
      "\nGet : 55 66 77 88 99 AA BB CC "
      "\nSend : 08 56 00 00 \n"
      "88 15 00 00 65536\n" +
      figures1 + hexBytes({sum1 & 0xFF, sum1 >> 8 & 0xFF}) +
      "\nGet :11 22 33 44 "
      "\nSend :08 78 00 00 "
      "\nGet :55 66 77 88 99 AA BB CC "
      "\nSend :88 56 00 00 88 15 70 11 4464\n" +
      figures2 + hexBytes({sum2 & 0xFF, sum2 >> 8 & 0xFF}) + "\nGet :11 22 33 44 ";
  // progressLine builds part of the expected text, so its own result is checked against a literal:
  // 4464 bytes start five steps of 1024, numbered 0 to 4.
  EXPECT_EQ(figures2, "0/64\r1/64\r2/64\r3/64\r4/64\r\n");
  EXPECT_EQ(run.sender.out, expected);
  EXPECT_EQ(run.sender.status, 0) << run.sender.err;
  EXPECT_EQ(run.device.status, 0) << run.device.out;
  EXPECT_NE(run.device.out.find("application (type 0x24) named \"ABC\", 70000 bytes announced"),
            std::string::npos)
      << run.device.out;
  EXPECT_EQ(readFile(dir.path("saved")), payload);
}

// One test a case, so that each transfer has the whole bound to itself on a
// busy machine.
struct BlockSizeCase {
  const char* name;
  std::size_t size;
  bool opensLikeAnEmptyBlock;  // a full block whose first two bytes are zeros
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BlockSizeCase; without it a failing case is shown as raw bytes.
void PrintTo(const BlockSizeCase& c, std::ostream* out) { *out << c.name; }

class PeloranBlocks : public ::testing::TestWithParam<BlockSizeCase> {};

TEST_P(PeloranBlocks, SendsThePayload) {
  const BlockSizeCase& c = GetParam();
  auto payload = patternBytes(c.size);
  // A full block's header, 88 15 00 00, equals an empty block's, and an empty block's checksum is
  // 00 00. With two zeros in front, the payload matches that checksum too, so just the bytes that
  // follow show that the block is full.
  if (c.opensLikeAnEmptyBlock) payload[0] = payload[1] = 0;
  TempDir dir;
  writeFile(dir.path("app.xxu"), container({{"APP", payload}}));
  Transfer run = runTransfer(
      dir, peloran({dir.path("app.xxu")}),
      {"--save", dir.path("saved"), kReplies[0], kReplies[1], kReplies[2], kReplies[3]});
  EXPECT_EQ(run.sender.out,
            expectedTrace("APP", static_cast<std::uint32_t>(payload.size()), payload));
  EXPECT_EQ(run.sender.status, 0) << run.sender.err;
  EXPECT_EQ(run.device.status, 0) << run.device.out;
  EXPECT_EQ(readFile(dir.path("saved")), payload);
}

// The sizes lie on and just beside the edges at 32768 and 65536, where the progress figures pass
// to the second half and where a further block begins.
INSTANTIATE_TEST_SUITE_P(BlocksOfEverySize, PeloranBlocks,
                         ::testing::Values(BlockSizeCase{"EmptyPayload", 0, false},
                                           BlockSizeCase{"OneByte", 1, false},
                                           BlockSizeCase{"ExactlyHalfABlock", 32768, false},
                                           BlockSizeCase{"OneByteMoreThanHalfABlock", 32769, false},
                                           BlockSizeCase{"OneFullBlockThenAnEmptyOne", 65536, true},
                                           BlockSizeCase{"OneByteMoreThanAFullBlock", 65537, false},
                                           BlockSizeCase{"TwoFullBlocks", 131072, false}),
                         [](const ::testing::TestParamInfo<BlockSizeCase>& info) {
                           // The name becomes part of the test's name, so it must be unique and
                           // made of letters and digits, with no spaces.
                           return info.param.name;
                         });

TEST(PeloranTransfer, SendsFromThePayloadToTheEndOfTheFile) {
  // Different seeds give the sections different bytes, so data taken from the wrong section would
  // not compare equal.
  auto payload = patternBytes(5000, 3);
  auto trailing = patternBytes(77, 4);
  auto licensed = container({{"License", patternBytes(100, 5)}, {"GAME", payload}}, trailing);
  auto sent = tail(licensed, 256);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::string name;
    // The size the header gives, which goes into the request. It may be smaller than sent, which
    // runs on to the end of the file; such a transfer still ends with status 0.
    std::uint32_t announced;
    std::vector<unsigned char> sent;
  };
  const Case cases[] = {
      {"a License in front and bytes after the payload", licensed, "GAME", 5000, sent},
      {"an empty name", container({{"", payload}}), "", 5000, payload},
      {"a name of 15 characters", container({{"ABCDEFGHIJKLMNO", payload}}), "ABCDEFGHIJKLMNO",
       5000, payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir.path("app.xxu"), c.bytes);
    Transfer run = runTransfer(
        dir, peloran({dir.path("app.xxu")}),
        {"--save", dir.path("saved"), kReplies[0], kReplies[1], kReplies[2], kReplies[3]});
    EXPECT_EQ(run.sender.out, expectedTrace(c.name, c.announced, c.sent));
    EXPECT_EQ(run.sender.status, 0) << run.sender.err;
    EXPECT_EQ(readFile(dir.path("saved")), c.sent);
    EXPECT_NE(run.device.out.find("named \"" + c.name + "\""), std::string::npos) << run.device.out;
  }
}

// A header that announces more than the file holds: everything there is
// goes out, and the transfer then fails, for the device got less than it
// was told.
// orvosim calls such a transfer invalid: its save path keeps an earlier
// file, unless --keep-invalid asks for what arrived.
TEST(PeloranTransfer, AnAnnouncedSizeLargerThanTheFileFails) {
  auto payload = patternBytes(5000, 3);
  const std::vector<unsigned char> earlier = {'o', 'l', 'd'};
  for (bool keepInvalid : {false, true}) {
    SCOPED_TRACE(keepInvalid ? "--keep-invalid" : "no --keep-invalid");
    TempDir dir;
    // The last value is the size the header announces, 9000, against the 5000 bytes that are
    // there.
    writeFile(dir.path("app.xxu"), container({{"BIG", payload, -1, 9000}}));
    // Written before the transfer, so that the test can tell a save path left alone from one that
    // was replaced.
    writeFile(dir.path("saved"), earlier);
    std::vector<std::string> options = {"--save",    dir.path("saved"), kReplies[0],
                                        kReplies[1], kReplies[2],       kReplies[3]};
    if (keepInvalid) options.push_back("--keep-invalid");
    Transfer run = runTransfer(dir, peloran({dir.path("app.xxu")}), options);
    // The trace shows a complete exchange: the request carries 9000, and the block holds the 5000
    // bytes there are. The failure shows in the status and on stderr.
    EXPECT_EQ(run.sender.out, expectedTrace("BIG", 9000, payload));
    EXPECT_EQ(run.sender.status, 1);
    EXPECT_EQ(joinedNamedLink(run.sender.err, dir.path("wire")),
              "peloran: ORVO_LINK: the virtual link " + dir.path("wire") +
                  ", not the port 0x378\n"
                  "\npeloran: the application is shorter than its header announces: 9000 bytes "
                  "announced, 5000 sent; the container is cut short, or changed while it was sent: "
                  "mend it and send it again\n");
    EXPECT_EQ(run.device.status, 1) << run.device.out;
    EXPECT_EQ(readFile(dir.path("saved")), keepInvalid ? payload : earlier);
    // Each of the two messages is required in its own mode and must be absent in the other.
    const std::string notSaved = "the 5000 bytes received were not saved to " + dir.path("saved") +
                                 ": the transfer is invalid";
    const std::string saved = "saved to " + dir.path("saved") + "\n";
    if (keepInvalid)
      EXPECT_THAT(run.device.out, AllOf(HasSubstr(saved), Not(HasSubstr(notSaved))));
    else
      EXPECT_THAT(run.device.out, AllOf(HasSubstr(notSaved), Not(HasSubstr(saved))));
  }
}

// Containers that cannot be sent are refused before the port is selected.
TEST(PeloranFailures, RefusedContainers) {
  auto shortHeader = container({{"APP", {}}});
  shortHeader.resize(50);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* says;
  };
  // The oversized License length, 0xFFFFFFF8, lies so near the top of 32 bits that adding 8 to it
  // in 32 bits gives 0; it must be refused and not wrap round to a place inside the file. The 16
  // in the last case is the name length, one above the longest allowed.
  const Case cases[] = {
      {"shorter than a header", shortHeader, "no complete application header"},
      {"only a License section", container({{"License", patternBytes(20)}}),
       "no complete application header"},
      {"License too long to step over",
       container({{"License", {}, -1, 0xFFFFFFF8}}, patternBytes(300)), "cannot be stepped over"},
      {"name length above 15", container({{"APP", patternBytes(20), 16}}),
       "a name of 16 characters"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir.path("app.xxu"), c.bytes);
    // No device listens at this path. The messages looked for below concern the container, so the
    // refusal must come before the link matters.
    Finished run = runProgram(peloran({dir.path("app.xxu")}), {"ORVO_LINK=" + dir.path("no-wire")});
    EXPECT_EQ(run.status, 1) << c.what;
    // Even the line "Using port", which opens a transfer's trace, must not have been printed.
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_NE(joinedRows(run.err).find(c.says), std::string::npos) << c.what << ": " << run.err;
  }
}

}  // namespace
