// Run by CTest once the tests are done: removes the folders of tests killed
// on their time-out, where no later test of the run would.
#include <cstdio>

#include "tests/process.h"

int main() {
  int removed = removeTempDirsOfEndedProcesses();
  if (removed > 0) std::printf("removed %d folder(s) of tests that were killed\n", removed);
  return 0;
}
