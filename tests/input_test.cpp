// Inputs whose size cannot be known before they are read: every program
// refuses them before anything goes over the link or into an output.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/joined_rows.h"
#include "tests/process.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

TEST(UnsizedInputs, AreRefusedByEveryProgram) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
  // A writer, so that a program that would read the FIFO waits for data
  // rather than for an open.
  int writer = open(dir.path("fifo").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = dir.path("socket");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Input {
    std::string path;
    const char* reason;  // null: the input cannot be opened at all
  };
  const Input inputs[] = {
      {"/dev/zero", "is a character device"},
      {dir.path("fifo"), "is a FIFO"},
      {"/proc/version", "holds more than the size it reports"},
      {socketPath, nullptr},
  };
  for (const Input& input : inputs) {
    std::string says = input.reason == nullptr ? ""
                                               : input.path + " " + input.reason +
                                                     ": its size cannot be known before it is read";
    for (const char* sender : {"kadrix", "peloran"}) {
      SCOPED_TRACE(std::string(sender) + " " + input.path);
      // A link that does not exist: a sender that got as far as the link
      // would fail on it with status 2.
      Finished run =
          runProgram({program(sender), input.path}, {"ORVO_LINK=" + dir.path("no-wire")}, 30);
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_THAT(run.out, Not(HasSubstr("Using port")));
      if (input.reason != nullptr)
        EXPECT_THAT(joinedRows(run.err), HasSubstr(std::string(sender) + ": " + says));
      else
        EXPECT_THAT(run.out, HasSubstr("file not found"));
    }
    SCOPED_TRACE("movret " + input.path);
    Finished run = runProgram({program("movret"), input.path, dir.path("out.orx")}, {}, 30);
    EXPECT_EQ(run.status, 1) << run.err;
    if (input.reason != nullptr)
      EXPECT_THAT(joinedRows(run.err), HasSubstr("movret: " + says));
    else
      EXPECT_EQ(run.out, "Error : u file not found !\n");
    EXPECT_FALSE(fileExists(dir.path("out.orx")));
  }
  close(writer);
  close(listener);
}

}  // namespace
