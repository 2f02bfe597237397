// movret: turns an upgrade container into a raw system image: every byte
// from the first payload byte of the section in use to the end of the file.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/help.h"
#include "common/signals.h"
#include "common/temp_file.h"
#include "container/payload.h"

namespace {

constexpr std::size_t kBlockSize = 32768;
constexpr int kSuccess = 0;
constexpr int kFailure = 1;

std::uint8_t Buffer[kBlockSize];

// The file an output name stands for: a link is written through, not replaced.
std::string resolvedOutput(const char* name) {
  char* real = realpath(name, nullptr);
  if (real == nullptr) return name;
  std::string path = real;
  std::free(real);
  return path;
}

bool sameFile(std::FILE* input, const char* outputName) {
  struct stat in {}, out {};
  return fstat(fileno(input), &in) == 0 && stat(outputName, &out) == 0 &&
         in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// Writing under a temporary name and renaming it into place gives what "wb"
// gives only for an output that does not exist yet, or that is a regular
// file of this user's with no other link: a device, a FIFO, a file with
// other links or another owner would each be replaced by a new file of
// this user's, and a file that is one of this program's standard streams
// would leave them on the old file.  A dangling symbolic link is created
// through, as "wb" does.
bool replaceableByRename(const std::string& output, struct stat& existing, bool& exists) {
  exists = stat(output.c_str(), &existing) == 0;
  if (!exists) {
    struct stat name {};
    return lstat(output.c_str(), &name) != 0;
  }
  // /dev/stdout is the file the shell redirected it to: renaming over that
  // file would leave the descriptor, and whatever comes after movret, on
  // the old one.
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat open {};
    if (fstat(stream, &open) == 0 && open.st_dev == existing.st_dev && open.st_ino == existing.st_ino)
      return false;
  }
  return S_ISREG(existing.st_mode) && existing.st_nlink == 1 && existing.st_uid == geteuid();
}

// The image goes under a temporary name beside the output and is renamed
// into place once complete, so that a failed run leaves any earlier output
// as it was and no partial image behind.  False when the output is to be
// written in place instead: one that a rename would change, or one in a
// directory where no file can be created.
bool createTemporaryOutput(const std::string& output, TempFile& temporary) {
  struct stat existing {};
  bool exists = false;
  if (!replaceableByRename(output, existing, exists)) return false;
  if (exists) {
    // "wb" would refuse an output it may not write: so does the rename.
    int probe = open(output.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return false;
    close(probe);
  } else {
    // Nor may it create an output that "wb" could not (an empty name, one
    // too long): the image would be written whole, then fail to take it.
    // The probe never outlives this step, whatever signal comes.
    EndingSignalsHeld held;
    int probe = open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (probe < 0) return false;
    close(probe);
    unlink(output.c_str());
  }
  if (!temporary.create(output, "movret")) return false;
  mode_t mode = existing.st_mode & 07777;
  if (exists && fchmod(temporary.fd(), mode) != 0)
    std::fprintf(stderr, "movret: warning: cannot give %s the mode %04o: %s\n", output.c_str(),
                 static_cast<unsigned>(mode), std::strerror(errno));
  return true;
}

// An output written in place, and how a copy that fails or is interrupted
// takes the partial image back.  Read from a signal handler.
struct InPlaceOutput {
  std::string path;  // the file itself, through any symbolic link
  int fd = -1;       // a descriptor of its own, still open when the stream is closed
  bool regular = false;
  bool otherLinks = false;
};

enum class Discarded { NotAFile, Removed, EmptiedAsLinked, EmptiedAsUnremovable, Kept };

// Only what a signal handler may call.  A file with other links is emptied
// rather than removed: they would keep the partial image.
Discarded discardPartialImage(const InPlaceOutput& output) {
  if (!output.regular) return Discarded::NotAFile;
  if (!output.otherLinks && unlink(output.path.c_str()) == 0) return Discarded::Removed;
  if (ftruncate(output.fd, 0) != 0) return Discarded::Kept;
  return output.otherLinks ? Discarded::EmptiedAsLinked : Discarded::EmptiedAsUnremovable;
}

const char* whatWasDone(Discarded discarded) {
  switch (discarded) {
    case Discarded::NotAFile:
      return "is not a regular file: what went to it cannot be taken back";
    case Discarded::Removed:
      return "was removed";
    case Discarded::EmptiedAsLinked:
      return "was emptied: it has other links, which would keep it";
    case Discarded::EmptiedAsUnremovable:
      return "was emptied: it cannot be removed";
    case Discarded::Kept:
      return "can be neither removed nor emptied: do not use it";
  }
  return "";
}

void say(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    ssize_t written = write(STDERR_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

void discardOnSignal(std::intptr_t context) {
  const auto& output = *reinterpret_cast<const InPlaceOutput*>(context);
  const char* done = whatWasDone(discardPartialImage(output));
  say("\nmovret: interrupted: the incomplete image ");
  say(output.path.c_str());
  say(" ");
  say(done);
  say("\n");
}

// Opens the output itself with "wb", unbuffered so that nothing is left to
// reach the file after it was taken back; null when it cannot be opened.
std::FILE* openInPlace(const char* outputName, InPlaceOutput& inPlace) {
  std::FILE* OutFile = std::fopen(outputName, "wb");
  if (OutFile == nullptr) return nullptr;
  std::setvbuf(OutFile, nullptr, _IONBF, 0);
  struct stat info {};
  // Resolved now that it exists: a dangling link has just been created through.
  inPlace.path = resolvedOutput(outputName);
  inPlace.fd = fcntl(fileno(OutFile), F_DUPFD_CLOEXEC, 0);
  inPlace.regular = fstat(fileno(OutFile), &info) == 0 && S_ISREG(info.st_mode);
  inPlace.otherLinks = info.st_nlink > 1;
  return OutFile;
}

// Copies InFile from its position to its end, block by block.  A read
// error sets readErrno, a write error writeErrno, and ends the copy.
void copyToEnd(std::FILE* InFile, std::FILE* OutFile, int& readErrno, int& writeErrno) {
  std::size_t SizeRead = 0;
  do {
    errno = 0;
    SizeRead = std::fread(Buffer, 1, kBlockSize, InFile);
    if (std::ferror(InFile)) {
      readErrno = errno != 0 ? errno : EIO;
      return;
    }
    if (std::fwrite(Buffer, 1, SizeRead, OutFile) != SizeRead) {
      writeErrno = errno != 0 ? errno : EIO;
      return;
    }
  } while (SizeRead == kBlockSize);
}

int reportCopyFailure(const char* inputName, const char* outputName, int readErrno,
                      int writeErrno, const std::string& left) {
  if (readErrno != 0) {
    std::fprintf(stderr, "movret: cannot read %s: %s; %s\n", inputName, std::strerror(readErrno),
                 left.c_str());
  } else {
    const char* hint = writeErrno == ENOSPC  ? " (is the disk full?)"
                       : writeErrno == EFBIG ? " (the file-size limit, ulimit -f, is reached)"
                                             : "";
    std::fprintf(stderr, "movret: cannot write %s: %s%s; %s\n", outputName,
                 std::strerror(writeErrno), hint, left.c_str());
  }
  return kFailure;
}

}  // namespace

const std::string kHelp = std::string(
    "Usage: movret UPGRADE IMAGE\n"
    "Turns the upgrade container UPGRADE into the raw system image IMAGE, for kadrix.\n"
    "  UPGRADE  the upgrade container to read\n"
    "  IMAGE    the image to write: put in place only once complete, or written in\n"
    "           place where that would change it (a device, a FIFO, a file with\n"
    "           other links or another owner)\n"
    ) + kHelpAndVersionHelp +
    "Environment: none.\n"
    "Exit status: 0 the image was written; 1 it was not, with a message; 128+N ended\n"
    "  by signal N, the partial image taken back.\n"
    "See movret(1) and orvolink(7).\n";

int main(int argc, char** argv) {
  openMissingStandardStreams();
  if (auto status = answerHelpOrVersion(argc, argv, "movret", kHelp.c_str())) return *status;
  if (argc != 3) {
    std::printf("Usage : MOVRET <filename.xxu> <filename.orx>\n");
    return kFailure;
  }
  const char* inputName = argv[1];
  const char* outputName = argv[2];

  std::FILE* InFile = openInputFile(inputName);
  if (InFile == nullptr) {
    std::printf("Error : u file not found !\n");
    return kFailure;
  }
  if (refuseUnsizedInput("movret", inputName, InFile)) return kFailure;

  // The container is examined before the output is touched, so that one
  // that cannot be converted leaves the output as it was.
  std::uint8_t AppName[16];
  std::int32_t AppSize = 0;
  switch (locatePayload(InFile, AppName, AppSize)) {
    case PayloadHeader::Complete:
      break;
    case PayloadHeader::Incomplete:
      std::fprintf(stderr,
                   "movret: %s holds no complete section to convert: it is shorter than 78 "
                   "bytes, or ends inside its \"License\" section or the header after it; "
                   "nothing was written\n",
                   inputName);
      return kFailure;
    case PayloadHeader::Unsteppable:
      std::fprintf(stderr,
                   "movret: the \"License\" section of %s announces a payload of %u bytes, "
                   "which cannot be stepped over: the container is damaged; nothing was "
                   "written\n",
                   inputName, static_cast<std::uint32_t>(AppSize));
      return kFailure;
  }
  if (sameFile(InFile, outputName)) {
    std::fprintf(stderr,
                 "movret: %s and %s are the same file: writing the image would destroy the "
                 "container; give another output name\n",
                 inputName, outputName);
    return kFailure;
  }

  // A write past the file-size limit then fails like one on a full disk,
  // instead of ending the program with the image half-written.
  std::signal(SIGXFSZ, SIG_IGN);
  std::string output = resolvedOutput(outputName);
  TempFile temporary;
  InPlaceOutput inPlace;
  int signalSlot = -1;
  bool writingInPlace = !createTemporaryOutput(output, temporary);
  std::FILE* OutFile = writingInPlace ? openInPlace(outputName, inPlace) : temporary.stream();
  if (writingInPlace && OutFile != nullptr)
    signalSlot = armOnSignals(discardOnSignal, reinterpret_cast<std::intptr_t>(&inPlace));
  if (OutFile == nullptr) {
    std::printf("Error : ORX file could not be created !\n");
    return kFailure;
  }

  int readErrno = 0;
  int writeErrno = 0;
  copyToEnd(InFile, OutFile, readErrno, writeErrno);

  if (!writingInPlace) {
    if (readErrno == 0 && writeErrno == 0 && !temporary.close()) writeErrno = errno;
    if (readErrno != 0 || writeErrno != 0)
      return reportCopyFailure(inputName, outputName, readErrno, writeErrno,
                               "the incomplete image was removed");
    if (!temporary.commit()) {
      std::fprintf(stderr, "movret: cannot put the image in place as %s: %s\n", outputName,
                   std::strerror(errno));
      return kFailure;
    }
    return kSuccess;
  }
  if (readErrno == 0 && writeErrno == 0) {
    // The image is whole: a signal from here on leaves it.
    disarmOnSignals(signalSlot);
    if (std::fclose(OutFile) == 0) {
      close(inPlace.fd);
      return kSuccess;
    }
    writeErrno = errno;
  } else {
    std::fclose(OutFile);
  }
  reportCopyFailure(
      inputName, outputName, readErrno, writeErrno,
      "the incomplete image " + inPlace.path + " " + whatWasDone(discardPartialImage(inPlace)));
  disarmOnSignals(signalSlot);
  close(inPlace.fd);
  return kFailure;
}
