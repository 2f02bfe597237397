#include "link/session.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "link/backends.h"

namespace {

// Held until the program ends, so that its destructor releases the lines and
// the port on every way out.
std::unique_ptr<PortBackend> openedPort;

void releaseAndResignal(int signal) {
  if (linkPort != nullptr) linkPort->writeData(3);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

bool readTimeoutSetting(const char* program) {
  const char* text = std::getenv("ORVO_TIMEOUT");
  if (text == nullptr || *text == '\0') return true;
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  if (*end != '\0' || !std::isfinite(seconds) || seconds < 0) {
    std::fprintf(stderr,
                 "%s: ORVO_TIMEOUT=%s is not a number of seconds: give how long to wait for the "
                 "device, or 0 to wait for ever\n",
                 program, text);
    return false;
  }
  setLinkTimeouts(seconds, seconds);
  return true;
}

void pause(unsigned milliseconds) {
  timespec delay{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

}  // namespace

void printOpenFailure(const char* errorWord, const char* usageName) {
  std::printf("%s : file not found !\n", errorWord);
  std::printf("Usage : %s <filename> [<port>]\n", usageName);
  std::printf("        Default port is 0x%x\n", 0x378);
}

bool startLink(const char* program, int argc, char** argv, unsigned pauseMilliseconds) {
  if (!readTimeoutSetting(program)) return false;
  setPort(argc == 3 ? argv[2] : nullptr);
  std::printf("Using port : 0x%x\n", OUT_PORT);
  std::fflush(stdout);
  std::string error;
  openedPort = openPortBackend(OUT_PORT, error);
  if (!openedPort) {
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return false;
  }
  linkPort = openedPort.get();
  struct sigaction action {};
  action.sa_handler = releaseAndResignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  releaseLines();
  pause(pauseMilliseconds);
  return true;
}

int reportLinkFailure(const char* program, const LinkTimeout& failure) {
  releaseLines();
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s: %s\n", program, failure.what());
  return EXIT_LINK_FAILURE;
}

int reportReadFailure(const char* program, const char* path) {
  int readErrno = errno;
  releaseLines();
  std::fflush(stdout);
  std::fprintf(stderr, "\n%s: cannot read %s: %s; the transfer is incomplete, send it again\n",
               program, path, std::strerror(readErrno));
  return EXIT_INPUT_FAILURE;
}
