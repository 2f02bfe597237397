// Where orvosim --save puts what it received: by the same rules as movret's
// output, and only a complete, valid transfer.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/poll.h"
#include "tests/joined_rows.h"
#include "tests/private_mounts.h"
#include "tests/process.h"
#include "tests/simulated_sender.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::vector<unsigned char> kEarlier = {'o', 'l', 'd'};

// orvosim started as deviceArgv (its wire at wirePath, the first line it
// prints its own), and kadrix sending image on the wire.
Transfer sendTo(const std::vector<std::string>& deviceArgv, const std::string& wirePath,
                const std::string& image, const char* senderTimeout = "10") {
  Transfer run;
  Process device(deviceArgv);
  std::string ready = device.readLine();
  if (ready.find("waiting for a sender") != std::string::npos)
    run.sender =
        runProgram({program("kadrix"), image},
                   {"ORVO_LINK=" + wirePath, std::string("ORVO_TIMEOUT=") + senderTimeout});
  run.device = device.finish();
  run.device.out = ready + run.device.out;
  return run;
}

struct Stat {
  bool exists = false;
  struct stat info {};
};
Stat lstatOf(const std::string& path) {
  Stat result;
  result.exists = lstat(path.c_str(), &result.info) == 0;
  return result;
}

// A rename into place would change what the name is: written in place,
// and only once the transfer is known to be valid.
TEST(OrvosimSave, WrittenThroughWhatARenameWouldReplace) {
  const auto object = patternBytes(3000, 8);
  struct Case {
    const char* what;
    void (*prepare)(const TempDir& dir);
    const char* saveName;
    const char* seenAt;  // where the object is then read
  };
  const Case cases[] = {
      {"a symbolic link to a file",
       [](const TempDir& dir) {
         writeFile(dir.path("target"), kEarlier);
         symlink(dir.path("target").c_str(), dir.path("save").c_str());
       },
       "save", "target"},
      {"a dangling symbolic link",
       [](const TempDir& dir) { symlink(dir.path("target").c_str(), dir.path("save").c_str()); },
       "save", "target"},
      {"a file with another hard link",
       [](const TempDir& dir) {
         writeFile(dir.path("save"), kEarlier);
         link(dir.path("save").c_str(), dir.path("other").c_str());
       },
       "save", "other"},
  };
  for (const Case& c : cases) {
    for (bool valid : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (valid ? ", valid" : ", invalid"));
      TempDir dir;
      writeFile(dir.path("image.orx"), object);
      c.prepare(dir);
      Stat before = lstatOf(dir.path(c.saveName));
      std::vector<std::string> device = {program("orvosim"), "--save", dir.path(c.saveName)};
      // The device gone in the middle: what arrived is not the object.
      if (!valid) device.insert(device.end(), {"--timeout", "1", "--vanish", "packet:6"});
      device.push_back(dir.path("wire"));
      Transfer run = sendTo(device, dir.path("wire"), dir.path("image.orx"), valid ? "10" : "1");
      EXPECT_EQ(run.device.status, valid ? 0 : 1) << run.device.out << run.device.err;
      Stat after = lstatOf(dir.path(c.saveName));
      EXPECT_EQ(after.exists, before.exists);
      if (before.exists) {
        EXPECT_EQ(after.info.st_ino, before.info.st_ino) << "the name was replaced";
        EXPECT_EQ(after.info.st_mode & S_IFMT, before.info.st_mode & S_IFMT);
      }
      if (valid) {
        EXPECT_EQ(readFile(dir.path(c.seenAt)), object);
      } else if (fileExists(dir.path(c.seenAt))) {
        EXPECT_EQ(readFile(dir.path(c.seenAt)), kEarlier) << "an invalid transfer changed the file";
      }
    }
  }
}

TEST(OrvosimSave, AnotherUsersFileStaysTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempDir dir;
  const auto object = patternBytes(3000, 9);
  writeFile(dir.path("image.orx"), object);
  writeFile(dir.path("theirs"), kEarlier);
  ASSERT_EQ(chown(dir.path("theirs").c_str(), 65534, 65534), 0);
  Transfer run = sendTo({program("orvosim"), "--save", dir.path("theirs"), dir.path("wire")},
                        dir.path("wire"), dir.path("image.orx"));
  EXPECT_EQ(run.device.status, 0) << run.device.out;
  struct stat info {};
  ASSERT_EQ(stat(dir.path("theirs").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
  EXPECT_EQ(readFile(dir.path("theirs")), object);
}

// Root may replace anything a rename can reach, so a device node or the
// links under /dev are tried over a stand-in /dev of a private mount
// namespace, where nothing of the machine's is at stake.
TEST(OrvosimSave, DevicesAreWrittenNotReplacedEvenByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for a private mount namespace";
  if (runProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "true"}).status != 0)
    GTEST_SKIP() << "no private mount namespace can be had here (unshare -m failed)";
  TempDir dir;
  const auto object = patternBytes(3000, 10);
  writeFile(dir.path("image.orx"), object);
  struct Case {
    const char* save;
    bool redirected;    // orvosim's standard error, to a file
    const char* check;  // in the namespace, after orvosim
  };
  const Case cases[] = {
      {"/dev/null", false, "test -c /dev/null"},
      {"/dev/stderr", true, "test -L /dev/stderr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.save);
    // The paths come as the script's arguments, whatever they hold.
    std::string script = std::string(
                             "mount -t tmpfs stand-in /dev && mknod -m 666 /dev/null c 1 3 && "
                             "ln -s /proc/self/fd/2 /dev/stderr || exit 99; "
                             "\"$0\" --save \"$1\" \"$2\"") +
                         (c.redirected ? " 2> \"$3\"" : "") + "; status=$?; " + c.check +
                         " || echo 'the device was replaced'; exit $status";
    Transfer run = sendTo({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", script,
                           program("orvosim"), c.save, dir.path("wire"), dir.path("stderr")},
                          dir.path("wire"), dir.path("image.orx"));
    EXPECT_EQ(run.device.status, 0) << run.device.out << run.device.err;
    EXPECT_THAT(run.device.out, Not(HasSubstr("the device was replaced")));
    if (c.redirected) {
      EXPECT_EQ(readFile(dir.path("stderr")), object);
    }
  }
}

// The case: a save in place, with a second link, on a file system
// too small for it.  The space is looked for before a byte is written, and
// the earlier file stays whole under both names.
TEST(OrvosimSave, AFullFileSystemLeavesTheEarlierFileInPlaceWhole) {
  TempDir dir;
  PrivateMounts mounts;
  if (!mounts.whyNot().empty()) GTEST_SKIP() << mounts.whyNot();
  ASSERT_TRUE(mounts.tmpfs(dir.path("small"), "64k"));
  writeFile(dir.path("image.orx"), patternBytes(300000, 11));
  const auto earlier = patternBytes(40000, 12);
  writeFile(dir.path("small/mine.orx"), earlier);
  ASSERT_EQ(link(dir.path("small/mine.orx").c_str(), dir.path("small/l").c_str()), 0);
  Transfer run =
      sendTo({program("orvosim"), "--save", dir.path("small/mine.orx"), dir.path("wire")},
             dir.path("wire"), dir.path("image.orx"));
  EXPECT_EQ(run.device.status, 2) << run.device.out;
  EXPECT_THAT(run.device.out, HasSubstr("cannot save to " + dir.path("small/mine.orx") +
                                        ": No space left on device; the earlier save " +
                                        dir.path("small/mine.orx") + " is as it was; free some"));
  EXPECT_EQ(readFile(dir.path("small/mine.orx")), earlier);
  EXPECT_EQ(readFile(dir.path("small/l")), earlier);
}

// Reads the FIFO at path until its writer closes it.
std::vector<unsigned char> readFifo(const std::string& path) {
  std::vector<unsigned char> received;
  int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return received;
  bool writerSeen = false;
  for (;;) {
    pollfd ready{reader, POLLIN, 0};
    if (poll(&ready, 1, 30000) <= 0) break;
    unsigned char chunk[65536];
    ssize_t got = read(reader, chunk, sizeof chunk);
    if (got > 0) {
      writerSeen = true;
      received.insert(received.end(), chunk, chunk + got);
    } else if (got == 0 && writerSeen) {
      break;
    } else if (got < 0 && errno != EAGAIN) {
      break;
    }
  }
  close(reader);
  return received;
}

// A FIFO is opened without waiting for good: its reader gets a while to come.
TEST(OrvosimSave, AFifoIsWrittenOnceItsReaderComes) {
  TempDir dir;
  const auto object = patternBytes(3000, 13);
  writeFile(dir.path("image.orx"), object);
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
  Process device({program("orvosim"), "--save", dir.path("fifo"), dir.path("wire")});
  ASSERT_THAT(device.readLine(), HasSubstr("waiting for a sender"));
  Finished sender = runProgram({program("kadrix"), dir.path("image.orx")},
                               {"ORVO_LINK=" + dir.path("wire"), "ORVO_TIMEOUT=10"});
  EXPECT_EQ(sender.status, 0) << sender.out << sender.err;
  EXPECT_EQ(readFifo(dir.path("fifo")), object);
  Finished ended = device.finish();
  EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
}

TEST(OrvosimSave, AFifoWithoutReaderIsGivenUpAfterTenSeconds) {
  TempDir dir;
  writeFile(dir.path("image.orx"), patternBytes(3000, 14));
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
  Transfer run = sendTo({program("orvosim"), "--save", dir.path("fifo"), dir.path("wire")},
                        dir.path("wire"), dir.path("image.orx"));
  EXPECT_EQ(run.device.status, 2) << run.device.out;
  EXPECT_THAT(joinedRows(run.device.err),
              HasSubstr("waiting up to 10 s for a process to read the FIFO " + dir.path("fifo")));
  EXPECT_THAT(run.device.out, HasSubstr("no process read the FIFO " + dir.path("fifo") +
                                        " within 10 s; start the FIFO's reader first"));
}

// Saved to the file standard output is on, the report would mix with the
// object's bytes there: it goes to standard error, and the file holds the
// object alone.
TEST(OrvosimSave, ToStandardOutputTheReportGoesToStandardError) {
  const auto object = patternBytes(3000, 15);
  struct Case {
    const char* what;
    const char* save;  // null: the file standard output is redirected to, by its name
    bool stdoutToFile;
  };
  const Case cases[] = {
      {"/dev/stdout, a pipe", "/dev/stdout", false},
      {"/dev/stdout, redirected to a file", "/dev/stdout", true},
      {"the file standard output is redirected to", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir.path("image.orx"), object);
    std::string save = c.save != nullptr ? c.save : dir.path("out");
    Start start;
    if (c.stdoutToFile) start.stdoutFile = dir.path("out");
    Process device({program("orvosim"), "--save", save, dir.path("wire")}, {}, start);
    // Its first line is on standard error: the wire shows it listening.
    ASSERT_TRUE(pollUntil([&] { return fileExists(dir.path("wire")); }, 60));
    Finished sender = runProgram({program("kadrix"), dir.path("image.orx")},
                                 {"ORVO_LINK=" + dir.path("wire"), "ORVO_TIMEOUT=10"});
    EXPECT_EQ(sender.status, 0) << sender.out << sender.err;
    Finished ended = device.finish();
    EXPECT_EQ(ended.status, 0) << ended.err;
    std::vector<unsigned char> saved =
        c.stdoutToFile ? readFile(dir.path("out"))
                       : std::vector<unsigned char>(ended.out.begin(), ended.out.end());
    EXPECT_EQ(saved, object);
    EXPECT_THAT(ended.err, HasSubstr("orvosim: waiting for a sender on " + dir.path("wire")));
    EXPECT_THAT(ended.err,
                HasSubstr("orvosim: saved to " + save + "\norvosim: transfer complete\n"));
  }
}

}  // namespace
