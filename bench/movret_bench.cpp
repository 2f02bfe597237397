// movret against tail -c +79 on a 256 MiB container, in the same run, and
// movret's peak memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/container_builder.h"
#include "tests/process.h"

namespace {

constexpr std::size_t kPayloadSize = std::size_t{256} << 20;
constexpr int kRuns = 3;

struct Timed {
  double seconds = 0;
  long peakKilobytes = 0;
  bool ok = false;
};

// Runs argv with stdout sent to outputPath (when not empty).
Timed timed(const std::vector<std::string>& argv, const std::string& outputPath = "") {
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    if (!outputPath.empty()) {
      int fd = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  Timed result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.peakKilobytes = usage.ru_maxrss;
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace

int main() {
  TempDir dir;
  std::string input = dir.path("big.xxu");
  {
    std::FILE* file = std::fopen(input.c_str(), "wb");
    Section upgrade{"UPGRADE", {}, -1, static_cast<std::int64_t>(kPayloadSize)};
    auto header = sectionHeader(upgrade);
    std::fwrite(header.data(), 1, header.size(), file);
    auto chunk = patternBytes(1 << 20);
    for (std::size_t written = 0; written < kPayloadSize; written += chunk.size())
      std::fwrite(chunk.data(), 1, chunk.size(), file);
    std::fclose(file);
  }
  double tailBest = 1e9, movretBest = 1e9;
  long peak = 0;
  for (int run = 0; run < kRuns; ++run) {
    Timed tail = timed({"tail", "-c", "+79", input}, dir.path("tail.orx"));
    Timed movret = timed({program("movret"), input, dir.path("movret.orx")});
    if (!tail.ok || !movret.ok) {
      std::fprintf(stderr, "bench: a copy failed\n");
      return 1;
    }
    tailBest = std::min(tailBest, tail.seconds);
    movretBest = std::min(movretBest, movret.seconds);
    peak = std::max(peak, movret.peakKilobytes);
  }
  if (readFile(dir.path("tail.orx")) != readFile(dir.path("movret.orx"))) {
    std::fprintf(stderr, "bench: movret and tail disagree\n");
    return 1;
  }
  std::printf("tail -c +79 : %6.3f s (256 MiB, best of %d)\n", tailBest, kRuns);
  std::printf("movret      : %6.3f s (256 MiB, best of %d)\n", movretBest, kRuns);
  std::printf("ratio       : %6.2f (aim: 1.1 at most)\n", movretBest / tailBest);
  std::printf("movret peak memory : %.1f MiB (aim: under 8 MiB)\n", peak / 1024.0);
  return 0;
}
