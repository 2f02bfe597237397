// write_completion SOURCE OUTPUT: the bash completion of the kit
// (completion/orvolink.bash) with orvosim's fault options filled in from
// the fault table (device/fault_syntax.h), one line each, where the
// source's marker line stands.  The build's own helper, not a program of
// the kit: the completion it writes is the one installed.
#include <cstdio>
#include <fstream>
#include <string>

#include "device/fault_syntax.h"

namespace {

constexpr const char* kMarker =
    "    # The faults: tools/write_completion.cpp writes in their lines from "
    "device/fault_syntax.cpp.";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: write_completion SOURCE OUTPUT\n");
    return 2;
  }
  std::ifstream source(argv[1]);
  if (!source) {
    std::fprintf(stderr, "write_completion: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string completion;
  int markers = 0;
  for (std::string line; std::getline(source, line);) {
    if (line != kMarker) {
      completion += line + "\n";
      continue;
    }
    ++markers;
    for (const FaultSyntax& syntax : faultSyntaxes())
      completion += std::string("    [--") + syntax.name + "]=\"" + syntax.offered + "\"\n";
  }
  if (markers != 1) {
    std::fprintf(stderr, "write_completion: %s holds %d marker lines, not one: \"%s\"\n", argv[1],
                 markers, kMarker);
    return 1;
  }
  std::ofstream output(argv[2], std::ios::trunc);
  if (!(output << completion) || !output.flush()) {
    std::fprintf(stderr, "write_completion: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
