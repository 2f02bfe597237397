// movret against dd copying the same bytes with the same block size, on a
// 16 MiB and a 256 MiB container, taken in turns in the same run; what
// loading the C++ runtime adds to movret's start-up; and movret's peak
// memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/container_builder.h"
#include "tests/process.h"

namespace {

struct Size {
  std::size_t payloadBytes;
  // Odd, for a median; more for the short copy, which a moment's load on
  // the machine sways more.  The two copies take turns, so that what else
  // the machine does weighs on both alike.
  int runs;
};
constexpr Size kSizes[] = {{std::size_t{16} << 20, 41}, {std::size_t{256} << 20, 9}};
// Each start-up is timed this many times a run: it takes a millisecond or two.
constexpr int kStartsPerRun = 5;
constexpr double kAim = 1.05;

struct Timed {
  double seconds = 0;
  long peakKilobytes = 0;
  bool ok = false;
};

// Runs argv, its output to /dev/null.
Timed timed(const std::vector<std::string>& argv) {
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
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

// The file a program's name stands for on the PATH, found once, so that
// dd's timings do not include a search of the PATH each time.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    std::size_t end = std::min(folders.find(':', start), folders.size());
    std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void writeContainer(const std::string& path, std::size_t payloadSize) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  Section upgrade{"UPGRADE", {}, -1, static_cast<std::int64_t>(payloadSize)};
  auto header = sectionHeader(upgrade);
  std::fwrite(header.data(), 1, header.size(), file);
  auto chunk = patternBytes(1 << 20);
  for (std::size_t written = 0; written < payloadSize; written += chunk.size())
    std::fwrite(chunk.data(), 1, chunk.size(), file);
  std::fclose(file);
}

// False when a copy failed or the two disagree.
bool compare(const TempDir& dir, Size size, long& peak) {
  std::size_t payloadSize = size.payloadBytes;
  static const std::string kDd = onPath("dd");
  std::string input = dir.path("big.xxu");
  writeContainer(input, payloadSize);
  std::vector<double> dd, movret, ddStart, movretStart, bareStart, runtimeStart;
  for (int run = 0; run < size.runs; ++run) {
    // What each takes to start and end with nothing to copy: movret loads
    // the C++ runtime, dd does not; and what loading it costs a program
    // that does nothing.
    for (int start = 0; start < kStartsPerRun; ++start) {
      ddStart.push_back(timed({kDd, "--version"}).seconds);
      movretStart.push_back(timed({program("movret"), "--version"}).seconds);
      bareStart.push_back(timed({program("startup_without_runtime")}).seconds);
      runtimeStart.push_back(timed({program("startup_with_runtime")}).seconds);
    }
    std::remove(dir.path("dd.orx").c_str());
    std::remove(dir.path("movret.orx").c_str());
    // In turns, so that neither always follows the other's writes.
    Timed copy, converted;
    for (int turn = 0; turn < 2; ++turn)
      if ((turn + run) % 2 == 0)
        copy = timed({kDd, "bs=32768", "iflag=skip_bytes", "skip=78", "if=" + input,
                      "of=" + dir.path("dd.orx"), "status=none"});
      else
        converted = timed({program("movret"), input, dir.path("movret.orx")});
    if (!copy.ok || !converted.ok) {
      std::fprintf(stderr, "bench: a copy failed\n");
      return false;
    }
    dd.push_back(copy.seconds);
    movret.push_back(converted.seconds);
    peak = std::max(peak, converted.peakKilobytes);
  }
  if (readFile(dir.path("dd.orx")) != readFile(dir.path("movret.orx"))) {
    std::fprintf(stderr, "bench: movret and dd disagree\n");
    return false;
  }
  double best =
      *std::min_element(movret.begin(), movret.end()) / *std::min_element(dd.begin(), dd.end());
  double copyAlone = (median(movret) - median(movretStart)) / (median(dd) - median(ddStart));
  double runtime = median(runtimeStart) - median(bareStart);
  std::printf(
      "%3zu MiB  dd %7.3f s  movret %7.3f s  ratio %5.2f (best runs %4.2f; aim: %.2f at most; "
      "medians of %d runs)\n"
      "         start-ups: dd %.1f ms, movret %.1f ms; the copy alone, less each: %4.2f\n"
      "         loading the C++ runtime: %.1f ms (a program that does nothing: %.1f ms "
      "without it); movret less that: %4.2f\n",
      payloadSize >> 20, median(dd), median(movret), median(movret) / median(dd), best, kAim,
      size.runs, 1e3 * median(ddStart), 1e3 * median(movretStart), copyAlone, 1e3 * runtime,
      1e3 * median(bareStart), (median(movret) - runtime) / median(dd));
  return true;
}

}  // namespace

int main() {
  TempDir dir;
  std::printf("movret against dd bs=32768 iflag=skip_bytes skip=78\n");
  long peak = 0;
  for (Size size : kSizes)
    if (!compare(dir, size, peak)) return 1;
  std::printf("movret peak memory : %.1f MiB (aim: under 8 MiB)\n", peak / 1024.0);
  return 0;
}
