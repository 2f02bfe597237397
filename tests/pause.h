// Running a program held at a chosen read or write (see pause_shim.cpp).
#pragma once

#include <string>
#include <vector>

#include "tests/process.h"

// The settings that make a program pause at call ("fread 4", "fwrite 2").
inline std::vector<std::string> pauseAt(const std::string& call) {
  // The sanitizers' runtime wants to be loaded first; the shim comes before it.
  return {std::string("LD_PRELOAD=") + ORVO_PAUSE_SHIM, "ORVO_PAUSE_AT=" + call,
          "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// Reads the program's output up to its pause; false when it ended first.
inline bool waitForPause(Process& process) {
  for (std::string line = process.readLine(); !line.empty(); line = process.readLine())
    if (line == "paused\n") return true;
  return false;
}
