// movret: turns an upgrade container into a raw system image: every byte
// from the first payload byte of the section in use to the end of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/exit_status.h"
#include "common/files.h"
#include "common/help.h"
#include "common/output_file.h"
#include "common/say.h"
#include "common/signals.h"
#include "container/payload.h"

namespace {

constexpr std::size_t kBlockSize = 32768;

bool sameFile(std::FILE* input, const char* outputName) {
  struct stat in {
  }, out{};
  return fstat(fileno(input), &in) == 0 && stat(outputName, &out) == 0 && in.st_dev == out.st_dev &&
         in.st_ino == out.st_ino;
}

// Copies InFile from its position to its end, block by block, to OutFile,
// which nothing has been written to yet.  The copy goes around the streams'
// buffers, whose 4 KiB would split each block the header left unaligned
// into two reads and two writes: one read and one write a block.  A read
// error sets readErrno, a write error writeErrno, and ends the copy.
void copyToEnd(std::FILE* InFile, std::FILE* OutFile, int& readErrno, int& writeErrno) {
  // One block, for the whole copy.
  std::vector<std::uint8_t> Buffer(kBlockSize);
  const int in = fileno(InFile);
  const int out = fileno(OutFile);
  off_t position = ftello(InFile);
  if (position < 0 || lseek(in, position, SEEK_SET) != position) {
    readErrno = errno != 0 ? errno : EIO;
    return;
  }
  for (;;) {
    ssize_t SizeRead = ::read(in, Buffer.data(), kBlockSize);
    if (SizeRead < 0 && errno == EINTR) continue;
    if (SizeRead < 0) {
      readErrno = errno;
      return;
    }
    if (SizeRead == 0) return;
    if (!writeAll(out, Buffer.data(), static_cast<std::size_t>(SizeRead))) {
      writeErrno = errno != 0 ? errno : EIO;
      return;
    }
  }
}

int reportCopyFailure(const char* inputName, const std::string& outputName, int readErrno,
                      int writeErrno, const std::string& left) {
  if (readErrno != 0) {
    sayOnStderr("movret: cannot read %s: %s; %s\n", inputName, std::strerror(readErrno),
                left.c_str());
  } else {
    const char* hint = writeErrno == ENOSPC  ? " (is the disk full?)"
                       : writeErrno == EFBIG ? " (the file-size limit, ulimit -f, is reached)"
                                             : "";
    sayOnStderr("movret: cannot write %s: %s%s; %s\n", outputName.c_str(),
                std::strerror(writeErrno), hint, left.c_str());
  }
  return EXIT_NOT_WRITTEN;
}

// Says why the container cannot be converted into outputName; false when
// it can.
bool refuseConversion(std::FILE* InFile, const char* inputName, const char* outputName) {
  std::uint8_t AppName[16];
  std::int32_t AppSize = 0;
  switch (locatePayload(InFile, AppName, AppSize)) {
    case PayloadHeader::Complete: break;
    case PayloadHeader::Incomplete:
      sayOnStderr(
          "movret: %s holds no complete section to convert: it is shorter than 78 "
          "bytes, or ends inside its \"License\" section or the header after it; "
          "nothing was written\n",
          inputName);
      return true;
    case PayloadHeader::Unsteppable:
      sayOnStderr(
          "movret: the \"License\" section of %s announces a payload of %u bytes, "
          "which cannot be stepped over: the container is damaged; nothing was "
          "written\n",
          inputName, static_cast<std::uint32_t>(AppSize));
      return true;
  }
  if (sameFile(InFile, outputName)) {
    sayOnStderr(
        "movret: %s and %s are the same file: writing the image would destroy the "
        "container; give another output name\n",
        inputName, outputName);
    return true;
  }
  return false;
}

// Writes the image, the rest of InFile from its position, as outputName:
// whole, or not at all.  Returns the exit status.
int writeImage(std::FILE* InFile, const char* inputName, const char* outputName) {
  // A write past the file-size limit then fails like one on a full disk,
  // instead of ending the program with the image half-written.
  std::signal(SIGXFSZ, SIG_IGN);
  OutputFile output;
  std::FILE* OutFile = output.open(outputName, "movret", "image") ? output.stream() : nullptr;
  if (OutFile == nullptr) {
    sayOnStderr("movret: cannot create %s: %s; give an image name that can be written\n",
                outputName, std::strerror(errno));
    std::printf("Error : ORX file could not be created !\n");
    return EXIT_NOT_WRITTEN;
  }

  int readErrno = 0;
  int writeErrno = 0;
  copyToEnd(InFile, OutFile, readErrno, writeErrno);
  if (readErrno == 0 && writeErrno == 0 && std::fflush(OutFile) != 0) writeErrno = errno;
  // Until the commit, an image in place is written to its scratch copy.
  std::string written =
      output.scratchDirectory().empty()
          ? std::string(outputName)
          : "the copy of " + std::string(outputName) + " in " + output.scratchDirectory();
  if (readErrno == 0 && writeErrno == 0) {
    if (output.commit()) return EXIT_WRITTEN;
    if (!output.inPlace()) {
      std::string left = output.discard();
      sayOnStderr("movret: cannot put the image in place as %s: %s; %s\n", outputName,
                  std::strerror(errno), left.c_str());
      return EXIT_NOT_WRITTEN;
    }
    writeErrno = errno;
    written = outputName;
  }
  return reportCopyFailure(inputName, written, readErrno, writeErrno, output.discard());
}

}  // namespace

const std::string kHelp =
    std::string(
        "Usage: movret UPGRADE IMAGE\n"
        "Turns the upgrade container UPGRADE into the raw system image IMAGE, for kadrix.\n"
        "  UPGRADE  the upgrade container to read\n"
        "  IMAGE    the image to write: put in place only once complete, or written in\n"
        "           place where that would change it (a device, a FIFO, a file with\n"
        "           other links or another owner)\n") +
    kHelpAndVersionHelp +
    "Environment: none.\n"
    "Exit status: 0 the image was written; 1 it was not, with a message; 128+N ended\n"
    "  by signal N, an earlier image as it was.\n"
    "See movret(1) and orvolink(7).\n";

static int run(int argc, char** argv) {
  openMissingStandardStreams();
  if (auto status = answerHelpOrVersion(argc, argv, "movret", kHelp.c_str())) return *status;
  if (argc != 3) {
    std::printf("Usage : MOVRET <filename.xxu> <filename.orx>\n");
    return EXIT_NOT_WRITTEN;
  }
  const char* inputName = argv[1];
  const char* outputName = argv[2];

  std::FILE* InFile = openInputFile(inputName);
  if (InFile == nullptr) {
    sayWhyNotOpened("movret", inputName, errno);
    std::printf("Error : u file not found !\n");
    return EXIT_NOT_WRITTEN;
  }
  if (refuseUnsizedInput("movret", inputName, InFile)) return EXIT_NOT_WRITTEN;

  // The container is examined before the output is touched, so that one
  // that cannot be converted leaves the output as it was.
  if (refuseConversion(InFile, inputName, outputName)) return EXIT_NOT_WRITTEN;
  return writeImage(InFile, inputName, outputName);
}

int main(int argc, char** argv) {
  endInOrderOnTerminate("movret", EXIT_NOT_WRITTEN);
  return withStandardOutputChecked("movret", run(argc, argv));
}
