// Running a program held at a chosen read or write (see pause_shim.cpp).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/process.h"

// The settings that make a program pause at call ("fread 4", "fwrite 2").
inline std::vector<std::string> pauseAt(const std::string& call) {
  // LD_PRELOAD splits its list at spaces, with no way to quote one: the shim
  // is named alone and found through the library path, so that a build tree
  // whose path holds a space loads it too.
  const std::filesystem::path shim = ORVO_PAUSE_SHIM;
  std::string libraryPath = shim.parent_path().string();
  if (const char* earlier = std::getenv("LD_LIBRARY_PATH"); earlier && *earlier)
    libraryPath += std::string(":") + earlier;
  // The sanitizers' runtime wants to be loaded first; the shim comes before it.
  return {"LD_PRELOAD=" + shim.filename().string(), "LD_LIBRARY_PATH=" + libraryPath,
          "ORVO_PAUSE_AT=" + call, "ASAN_OPTIONS=verify_asan_link_order=0"};
}

// Reads the program's output up to its pause; false when it ended first.
inline bool waitForPause(Process& process) {
  for (std::string line = process.readLine(); !line.empty(); line = process.readLine())
    if (line == "paused\n") return true;
  return false;
}
