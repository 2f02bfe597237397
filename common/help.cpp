#include "common/help.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/say.h"

std::optional<int> answerHelpOrVersion(int argc, char** argv, const char* program,
                                       const char* help) {
  if (argc != 2) return std::nullopt;
  const bool helpAsked = std::strcmp(argv[1], "--help") == 0;
  if (!helpAsked && std::strcmp(argv[1], "--version") != 0) return std::nullopt;
  if (helpAsked)
    std::fputs(help, stdout);
  else
    std::printf(
        "%s (orvolink) %s\n"
        "Copyright (c) 2026 the orvolink authors\n"
        "License MIT <https://opensource.org/license/mit>.\n"
        "This is free software: you are free to change and redistribute it.\n"
        "There is NO WARRANTY, to the extent permitted by law.\n",
        program, ORVO_VERSION);
  return 0;
}

namespace {

// The errno of the first flush of stdout that failed; 0 while none has.
int firstStdoutFailure = 0;

}  // namespace

void flushStandardOutput() {
  if (std::fflush(stdout) != 0 && firstStdoutFailure == 0) firstStdoutFailure = errno;
}

int withStandardOutputChecked(const char* program, int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  // A write that failed before now said why when it failed; this flush says
  // why only if it was the one.  A write inside a printf that filled the
  // buffer leaves no errno behind at all.
  int failure = firstStdoutFailure != 0 ? firstStdoutFailure : errno != 0 ? errno : EIO;
  sayOnStderr("%s: cannot write to standard output: %s\n", program, std::strerror(failure));
  return status == 0 ? 1 : status;
}
