// Running a program held at a chosen read or write (see pause_shim.cpp), and
// the preloading of a test's shim into a program.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/process.h"

// The settings that load a test's shim, built at shim, into a program, with
// the shim's own settings.
inline std::vector<std::string> preloading(const std::filesystem::path& shim,
                                           const std::vector<std::string>& settings) {
  // LD_PRELOAD splits its list at spaces, with no way to quote one: the shim
  // is named alone and found through the library path, so that a build tree
  // whose path holds a space loads it too.
  std::string libraryPath = shim.parent_path().string();
  if (const char* earlier = std::getenv("LD_LIBRARY_PATH"); earlier && *earlier)
    libraryPath += std::string(":") + earlier;
  // The sanitizers' runtime wants to be loaded first; the shim comes before it.
  std::vector<std::string> env = {"LD_PRELOAD=" + shim.filename().string(),
                                  "LD_LIBRARY_PATH=" + libraryPath,
                                  "ASAN_OPTIONS=verify_asan_link_order=0"};
  env.insert(env.end(), settings.begin(), settings.end());
  return env;
}

// The settings that load the pause shim into a program.
inline std::vector<std::string> withShim(const std::string& setting) {
  return preloading(ORVO_PAUSE_SHIM, {setting});
}

// The settings that make a program pause at call ("fread 4", "fwrite 2",
// "fclose 1").
inline std::vector<std::string> pauseAt(const std::string& call) {
  return withShim("ORVO_PAUSE_AT=" + call);
}

// The settings that make a program's call ("fread 3") fail as a read error
// of the disk would.
inline std::vector<std::string> failAt(const std::string& call) {
  return withShim("ORVO_FAIL_AT=" + call);
}

// Reads the program's output up to its pause; false when it ended first.
// The pause may end a row the program left open.
inline bool waitForPause(Process& process) {
  for (std::string line = process.readLine(); !line.empty(); line = process.readLine())
    if (line.ends_with("paused\n")) return true;
  return false;
}
