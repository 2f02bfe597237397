// movret: turns an upgrade container into a raw system image: every byte
// from the first payload byte of the section in use to the end of the file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/help.h"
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

// The image is written under a temporary name beside the output and renamed
// into place once complete, so that a failed run leaves any earlier output
// as it was and no partial image behind.  False when the output cannot be
// created or written.
bool createTemporaryOutput(const std::string& output, TempFile& temporary) {
  struct stat existing {};
  bool exists = stat(output.c_str(), &existing) == 0;
  if (exists) {
    if (!S_ISREG(existing.st_mode)) return false;
    int probe = open(output.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) return false;
    close(probe);
  }
  if (!temporary.create(output, "movret")) return false;
  mode_t mode = existing.st_mode & 07777;
  if (!exists) {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(temporary.fd(), mode) != 0)
    std::fprintf(stderr, "movret: warning: cannot give %s the mode %04o: %s\n", output.c_str(),
                 static_cast<unsigned>(mode), std::strerror(errno));
  return true;
}

bool sameFile(std::FILE* input, const char* outputName) {
  struct stat in {}, out {};
  return fstat(fileno(input), &in) == 0 && stat(outputName, &out) == 0 &&
         in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

}  // namespace

constexpr const char* kHelp =
    "Usage: movret UPGRADE IMAGE\n"
    "Turns the upgrade container UPGRADE into the raw system image IMAGE, for kadrix.\n"
    "  UPGRADE  the upgrade container to read\n"
    "  IMAGE    the image to write; it is put in place only once complete\n"
    "Environment: none.\n"
    "Exit status: 0 the image was written; 1 it was not, with a message.\n"
    "See movret(1) and orvolink(7).\n";

int main(int argc, char** argv) {
  if (auto status = answerHelpOrVersion(argc, argv, "movret", kHelp)) return *status;
  if (argc != 3) {
    std::printf("Usage : MOVRET <filename.xxu> <filename.orx>\n");
    return kFailure;
  }
  const char* inputName = argv[1];
  const char* outputName = argv[2];

  std::FILE* InFile = std::fopen(inputName, "rb");
  struct stat inputInfo {};
  if (InFile != nullptr && (fstat(fileno(InFile), &inputInfo) != 0 || S_ISDIR(inputInfo.st_mode))) {
    std::fclose(InFile);
    InFile = nullptr;
  }
  if (InFile == nullptr) {
    std::printf("Error : u file not found !\n");
    return kFailure;
  }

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

  std::string output = resolvedOutput(outputName);
  TempFile temporary;
  std::FILE* OutFile = createTemporaryOutput(output, temporary) ? temporary.stream() : nullptr;
  if (OutFile == nullptr) {
    std::printf("Error : ORX file could not be created !\n");
    return kFailure;
  }

  std::size_t SizeRead = 0;
  int readErrno = 0;
  int writeErrno = 0;
  do {
    errno = 0;
    SizeRead = std::fread(Buffer, 1, kBlockSize, InFile);
    if (std::ferror(InFile)) {
      readErrno = errno != 0 ? errno : EIO;
      break;
    }
    if (std::fwrite(Buffer, 1, SizeRead, OutFile) != SizeRead) {
      writeErrno = errno != 0 ? errno : EIO;
      break;
    }
  } while (SizeRead == kBlockSize);

  if (readErrno != 0) {
    std::fprintf(stderr, "movret: cannot read %s: %s; no image was written\n", inputName,
                 std::strerror(readErrno));
    return kFailure;
  }
  if (writeErrno == 0 && !temporary.close()) writeErrno = errno;
  if (writeErrno != 0) {
    std::fprintf(stderr,
                 "movret: cannot write %s: %s (is the disk full?); the incomplete image was "
                 "removed\n",
                 outputName, std::strerror(writeErrno));
    return kFailure;
  }
  if (!temporary.commit()) {
    std::fprintf(stderr, "movret: cannot put the image in place as %s: %s\n", outputName,
                 std::strerror(errno));
    return kFailure;
  }
  return kSuccess;
}
