/*
 * Checks the file helpers against the real system: sizes, modes, replacing a target, refusing
 * inputs whose size means nothing, and block reads. Tests that need files make them in a TempDir.
 * What would end or cripple the test process, a fatal signal or closed standard streams, happens
 * in a forked child that leaves by _exit, and the parent judges its wait status. Process-wide
 * settings changed here (umask, unnamed outputs, the file size limit) are put back, as later tests
 * share the process.
 */
#include "common/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/output_file.h"
#include "common/temp_file.h"
#include "link/packet.h"
#include "tests/process.h"

namespace {

TEST(Fsize, GivesTheWholeLengthAndKeepsThePosition) {
  TempDir dir;
  writeFile(dir.path("empty"), {});
  writeFile(dir.path("ten"), std::vector<unsigned char>(10, 7));
  std::FILE* empty = openInputFile(dir.path("empty").c_str());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(fsize(empty), 0);
  std::fclose(empty);

  std::FILE* ten = openInputFile(dir.path("ten").c_str());
  ASSERT_NE(ten, nullptr);
  // Neither the start nor the end: a size found by seeking without going back would leave 0 or 10,
  // and one counted from here would be 6.
  std::fseek(ten, 4, SEEK_SET);
  EXPECT_EQ(fsize(ten), 10);
  EXPECT_EQ(std::ftell(ten), 4);
  std::fclose(ten);
}

TEST(DirectoryOf, NamesTheDirectoryOfAFile) {
  EXPECT_EQ(directoryOf("image.orx"), ".");
  // The root keeps its slash; cutting at the last slash alone would leave an empty name.
  EXPECT_EQ(directoryOf("/image.orx"), "/");
  EXPECT_EQ(directoryOf("/tmp/a/image.orx"), "/tmp/a");
  EXPECT_EQ(directoryOf("a/image.orx"), "a");
}

// Whatever happens, the target holds either its old content or the whole new one.
TEST(TempFile, TheTargetChangesOnlyOnCommit) {
  TempDir dir;
  std::string target = dir.path("out");
  writeFile(target, {'o', 'l', 'd'});
  std::string temporary;
  {
    TempFile file;
    ASSERT_TRUE(file.create(target, "test"));
    // Copied out, because the object is gone by the time the file's absence is checked.
    temporary = file.path();
    ASSERT_GE(std::fputs("new", file.stream()), 0);
    EXPECT_TRUE(fileExists(temporary));
  }
  EXPECT_FALSE(fileExists(temporary)) << "a file never committed is removed";
  EXPECT_EQ(readFile(target), (std::vector<unsigned char>{'o', 'l', 'd'}));

  TempFile file;
  ASSERT_TRUE(file.create(target, "test"));
  // No flush here: whatever the stream still buffers, commit itself must bring to the file.
  std::fputs("new", file.stream());
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(readFile(target), (std::vector<unsigned char>{'n', 'e', 'w'}));

  TempFile unplaceable;
  ASSERT_TRUE(unplaceable.create(dir.path("missing/out"), "test") == false);
  EXPECT_EQ(errno, ENOENT);
}

TEST(TempFile, GetsTheModeOfANewFile) {
  TempDir dir;
  // 0666 under these masks gives 0644, 0600 and 0664. A temporary file left at the 0600 mkstemp
  // gives would pass only for 077.
  for (mode_t mask : {022, 077, 002}) {
    mode_t previous = umask(mask);
    TempFile file;
    bool created = file.create(dir.path("out"), "test");
    // Restored before the assertion, which returns from the test on failure and would leave the
    // mask to later tests.
    umask(previous);
    ASSERT_TRUE(created);
    struct stat info {};
    ASSERT_EQ(fstat(file.fd(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask) << std::oct << mask;
  }
}

// The output kept aside under a name beside the target, as on a file system
// without unnamed files.
class NamedOutputAside : public ::testing::Test {
 protected:
  // The setting outlives the test, so TearDown turns it back; gtest runs TearDown even after a
  // fatal failure.
  void SetUp() override { allowUnnamedOutputs(false); }
  void TearDown() override { allowUnnamedOutputs(true); }

  // What the directory holds besides the target.
  std::vector<std::string> others() const {
    std::vector<std::string> names = directoryEntries(dir_.path(""));
    std::erase(names, "out");
    return names;
  }

  TempDir dir_;
  // Must stay declared after dir_: members are initialised in that order, and this one calls
  // dir_.path().
  const std::string target_ = dir_.path("out");
};

TEST_F(NamedOutputAside, TheOutputTakesItsPlaceOnlyWholeOnCommit) {
  writeFile(target_, {'o', 'l', 'd'});
  {
    OutputFile dropped;
    ASSERT_TRUE(dropped.open(target_.c_str(), "test", "output"));
    std::fputs("new", dropped.stream());
  }
  EXPECT_THAT(others(), ::testing::IsEmpty()) << "an output never committed is removed";
  EXPECT_EQ(readFile(target_), (std::vector<unsigned char>{'o', 'l', 'd'}));

  OutputFile output;
  ASSERT_TRUE(output.open(target_.c_str(), "test", "output"));
  EXPECT_FALSE(output.inPlace());
  ASSERT_EQ(std::fputs("new", output.stream()), 1);
  // Puts the bytes in the file itself, so that the old target seen below is not just the effect of
  // buffering.
  ASSERT_EQ(std::fflush(output.stream()), 0);
  EXPECT_THAT(others(), ::testing::ElementsAre(::testing::StartsWith(".test.")));
  EXPECT_EQ(readFile(target_), (std::vector<unsigned char>{'o', 'l', 'd'}));
  ASSERT_TRUE(output.commit());
  EXPECT_EQ(readFile(target_), (std::vector<unsigned char>{'n', 'e', 'w'}));
  EXPECT_THAT(others(), ::testing::IsEmpty());
}

TEST_F(NamedOutputAside, AnEndingSignalRemovesIt) {
  writeFile(target_, {'o', 'l', 'd'});
  pid_t child = fork();
  if (child == 0) {
    OutputFile output;
    if (!output.open(target_.c_str(), "test", "output") || std::fputs("new", output.stream()) < 0 ||
        std::fflush(output.stream()) != 0)
      _exit(1);
    // A signal's default action runs no destructors, so the file beside the target can go only
    // through the signal handling of the output code.
    raise(SIGTERM);
    // Reached only if SIGTERM did not end the child; the parent then sees an exit instead of a
    // signal, and fails.
    _exit(2);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_THAT(others(), ::testing::IsEmpty());
  EXPECT_EQ(readFile(target_), (std::vector<unsigned char>{'o', 'l', 'd'}));
}

// Holds the files this process writes to a few bytes while it lives: a
// write past them fails with EFBIG, as on a full disk.
class FileSizeLimited {
 public:
  // By default SIGXFSZ kills the process; only when it is ignored does the write return EFBIG.
  // Despite its name, ignored_ keeps the handler that was there before.
  explicit FileSizeLimited(rlim_t bytes) : ignored_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Only the soft limit goes down: an unprivileged process could not raise a lowered hard limit
    // again.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimited() {
    // The limit goes first, while the signal is still ignored, so no write in between can kill the
    // process.
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, ignored_);
  }
  FileSizeLimited(const FileSizeLimited&) = delete;
  FileSizeLimited& operator=(const FileSizeLimited&) = delete;

 private:
  rlimit previous_{};
  void (*ignored_)(int);
};

// The bytes still buffered reach the file only as it is closed: a close
// that fails leaves the target as it was, and nothing beside it.
TEST_F(NamedOutputAside, AFailedCloseCommitsNothing) {
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "over an existing file" : "a new file");
    if (existed) writeFile(target_, {'o', 'l', 'd'});
    OutputFile output;
    ASSERT_TRUE(output.open(target_.c_str(), "test", "output"));
    // Ten bytes fit in the stream's buffer, so no write fails before commit.
    ASSERT_EQ(std::fputs("0123456789", output.stream()), 1);
    bool committed = false;
    int failure = 0;
    {
      // With a limit of 4, the first write takes 4 of the 10 bytes and the next fails. The block
      // ends before the checks, whose messages may themselves go to a file under the limit.
      FileSizeLimited limited(4);
      committed = output.commit();
      // Read before the destructor of limited runs, whose calls could overwrite errno.
      failure = errno;
    }
    EXPECT_FALSE(committed);
    EXPECT_EQ(failure, EFBIG) << std::strerror(failure);
    if (existed) {
      EXPECT_EQ(readFile(target_), (std::vector<unsigned char>{'o', 'l', 'd'}));
    } else {
      EXPECT_FALSE(fileExists(target_));
    }
    // The output object is still alive here, so commit has removed the file, not the destructor.
    EXPECT_THAT(others(), ::testing::IsEmpty());
    // Lets the second round start without a target; there the call finds nothing, which does no
    // harm.
    unlink(target_.c_str());
  }
}

TEST(UnknownSizeReason, TellsFilesThatHoldWhatTheyReport) {
  TempDir dir;
  writeFile(dir.path("empty"), {});
  writeFile(dir.path("ten"), std::vector<unsigned char>(10, 7));
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {dir.path("empty"), nullptr},
      {dir.path("ten"), nullptr},
      {"/dev/zero", "is a character device"},
      // Opened with no writer: the open must not wait for one.
      {dir.path("fifo"), "is a FIFO"},
      {"/proc/version", "holds more than the size it reports"},
  };
  for (const Case& c : cases) {
    std::FILE* file = openInputFile(c.path.c_str());
    ASSERT_NE(file, nullptr) << c.path;
    std::fseek(file, 3, SEEK_SET);
    // A FIFO cannot seek: ftell gives -1 here and again below, so the comparison holds for it too.
    long position = std::ftell(file);
    EXPECT_STREQ(unknownSizeReason(file), c.reason) << c.path;
    EXPECT_EQ(std::ftell(file), position) << c.path;
    std::fclose(file);
  }
  // A file that reports more than it holds, as the attributes under /sys
  // do, where there is one.
  if (std::FILE* attribute = openInputFile("/sys/kernel/uevent_seqnum")) {
    struct stat info {};
    // Such attributes report a whole page while holding a short number; where the kernel reports
    // another size, the check is skipped.
    if (fstat(fileno(attribute), &info) == 0 && info.st_size == 4096) {
      EXPECT_STREQ(unknownSizeReason(attribute), "holds less than the size it reports");
    }
    std::fclose(attribute);
  }
}

// A program started with stdout or stderr closed must not open its port as
// descriptor 1 or 2: its messages would go to the port.
TEST(OpenMissingStandardStreams, AClosedStreamIsNotTakenByTheNextFile) {
  TempDir dir;
  writeFile(dir.path("port"), {});
  const std::vector<std::vector<int>> closedSets = {{1}, {2}, {1, 2}};
  for (const auto& closed : closedSets) {
    pid_t child = fork();
    if (child == 0) {
      for (int fd : closed) close(fd);
      openMissingStandardStreams();
      // open takes the lowest free descriptor, so it would get 1 or 2 had the gap not been filled.
      int next = open(dir.path("port").c_str(), O_RDONLY);
      // next > 2 also rules out a failed open, which gives -1; F_GETFD fails on a closed
      // descriptor.
      _exit(next > 2 && fcntl(1, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1 ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "closed: " << ::testing::PrintToString(closed);
  }
}

TEST(OpenInputFile, RefusesDirectoriesAndMissingFiles) {
  TempDir dir;
  // On Linux, fopen opens a directory for reading and only the read fails, so the refusal needs a
  // check of its own.
  EXPECT_EQ(openInputFile(dir.path("").c_str()), nullptr);
  EXPECT_EQ(openInputFile(dir.path("missing").c_str()), nullptr);
}

}  // namespace

namespace {

// A stream that holds `bytes` bytes and then either ends or fails.
struct Source {
  std::size_t bytes;
  bool failsAtEnd;
};

ssize_t readSource(void* cookie, char* into, size_t size) {
  auto* source = static_cast<Source*>(cookie);
  if (source->bytes == 0) {
    // An end gives 0 and a failure -1, both only on the call after the last byte was handed over.
    if (!source->failsAtEnd) return 0;
    errno = EIO;
    return -1;
  }
  std::size_t given = std::min(size, source->bytes);
  std::memset(into, 0x42, given);
  source->bytes -= given;
  return static_cast<ssize_t>(given);
}

TEST(ReadBlock, AFailedReadIsNeverTheEndOfTheInput) {
  struct Case {
    const char* what;
    Source source;
    std::int32_t NbLu;
    int readErrno;
  };
  // 40000 bytes fill the first half and put 7232 in the second; of 70000, 4464 stay unread. With
  // 32768 the error comes on the first read of the second half, where it must not pass for a short
  // block.
  const Case cases[] = {
      {"ends within the first half", {100, false}, 100, 0},
      {"ends within the second half", {40000, false}, 40000, 0},
      {"a full block", {70000, false}, 65536, 0},
      {"fails within the first half", {100, true}, -1, EIO},
      {"fails within the second half", {40000, true}, -1, EIO},
      {"fails right after a full first half", {32768, true}, -1, EIO},
  };
  std::vector<std::uint8_t> Buffer1(32768), Buffer2(32768);
  // Copied, because reading counts source.bytes down; the copy must outlive the stream, whose
  // cookie points into it.
  for (Case c : cases) {
    std::FILE* stream = fopencookie(&c.source, "rb", {readSource, nullptr, nullptr, nullptr});
    ASSERT_NE(stream, nullptr);
    int readErrno = 0;
    EXPECT_EQ(readBlock(stream, Buffer1.data(), Buffer2.data(), 32768, readErrno), c.NbLu)
        << c.what;
    EXPECT_EQ(readErrno, c.readErrno) << c.what;
    std::fclose(stream);
  }
}

}  // namespace
