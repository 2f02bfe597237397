// --help and --version, alone on the command line, for every program; and
// the same words anywhere else change nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/process.h"

using ::testing::HasSubstr;

namespace {

// Every program of the kit, as the build lists them.
std::vector<std::string> kitPrograms() {
  std::vector<std::string> programs;
  std::istringstream list(ORVO_PROGRAMS);
  // Extraction skips runs of white space, so the spacing of the list does not matter, and a blank
  // list gives no names.
  for (std::string name; list >> name;) programs.push_back(name);
  return programs;
}

TEST(HelpAndVersion, AnsweredByEveryProgram) {
  // With no names the loops over the programs would check nothing and still pass.
  ASSERT_FALSE(kitPrograms().empty()) << "the build lists no program";
  for (const std::string& name : kitPrograms()) {
    Finished help = runProgram({program(name), "--help"});
    EXPECT_EQ(help.status, 0) << name;
    // rfind with position 0 can match only at the very start, so this is a prefix test; the space
    // after the name keeps a longer name from matching.
    EXPECT_EQ(help.out.rfind(std::string("Usage: ") + name + " ", 0), 0u) << name << help.out;
    EXPECT_THAT(help.out, HasSubstr("Environment")) << name;
    EXPECT_THAT(help.out, HasSubstr("Exit status: 0 ")) << name;
    // The newline and two spaces require the option at the head of its own row, not merely
    // mentioned in a sentence.
    EXPECT_THAT(help.out, HasSubstr("\n  --help ")) << name;
    EXPECT_THAT(help.out, HasSubstr("\n  --version ")) << name;
    for (std::size_t start = 0, end; start < help.out.size(); start = end + 1) {
      end = help.out.find('\n', start);
      // A last row without a newline is measured too: end becomes the size, start then passes it,
      // and the loop stops.
      if (end == std::string::npos) end = help.out.size();
      EXPECT_LE(end - start, 80u) << name << ": " << help.out.substr(start, end - start);
    }
    EXPECT_EQ(help.err, "") << name;

    Finished version = runProgram({program(name), "--version"});
    EXPECT_EQ(version.status, 0) << name;
    // The newline right after the version makes this the whole first line, with nothing following
    // the number.
    EXPECT_EQ(version.out.rfind(std::string(name) + " (orvolink) " ORVO_VERSION "\n", 0), 0u)
        << version.out;
    EXPECT_THAT(version.out, HasSubstr("\nCopyright (c) 2026 the orvolink authors\n")) << name;
    EXPECT_THAT(version.out, HasSubstr("\nLicense MIT ")) << name;
    EXPECT_EQ(version.err, "") << name;
  }
}

TEST(HelpAndVersion, OutputThatCannotBeWrittenFails) {
  for (const std::string& name : kitPrograms()) {
    for (const char* option : {"--help", "--version"}) {
      // Every write to /dev/full fails with ENOSPC. Text this short may fail only when it is
      // flushed, so a program that ignores the flush would exit with 0.
      Finished full = runProgram({program(name), option}, {}, 120, {.stdoutFile = "/dev/full"});
      EXPECT_EQ(full.status, 1) << name << " " << option;
      EXPECT_EQ(full.err, std::string(name) +
                              ": cannot write to standard output: No space left on "
                              "device\n")
          << name << " " << option;
      // Started without a stdout: only a shell can close it first.
      Finished closed =
          runProgram({"/bin/sh", "-c", "exec \"$0\" \"$1\" >&-", program(name), option});
      // exec replaces the shell, so this status is the program's own; its path and the option
      // arrive as $0 and $1.
      EXPECT_EQ(closed.status, 1) << name << " " << option;
      EXPECT_EQ(closed.err, std::string(name) +
                                ": cannot write to standard output: Bad file "
                                "descriptor\n")
          << name << " " << option;
    }
  }
}

TEST(HelpAndVersion, ElsewhereTheyAreFileNamesAsBefore) {
  TempDir dir;
  const std::string threeLines =
      "Erreur : file not found !\n"
      "Usage : KADRIX <filename> [<port>]\n"
      "        Default port is 0x378\n";
  // Only the last case, which puts the directory in front, reaches this file; the bare words are
  // looked up elsewhere and not found.
  writeFile(dir.path("--help"), patternBytes(10));
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char* out;
  };
  // Status 1 means the program stopped at its arguments or its input file; 2 means it found the
  // image and failed on the link.
  const Case cases[] = {
      // As the file of a command line with a port, or a word that only looks like it.
      {{program("kadrix"), "--help", "0x278"}, 1, threeLines.c_str()},
      {{program("kadrix"), "-h"}, 1, threeLines.c_str()},
      {{program("kadrix"), "--version", "0x278", "more"}, 1, threeLines.c_str()},
      {{program("movret"), "--help", dir.path("out")}, 1, "Error : u file not found !\n"},
      {{program("movret"), "--version", "a", "b"},
       1,
       "Usage : MOVRET <filename.xxu> <filename.orx>\n"},
      // A file really named --help, reached by a path: it is sent.
      {{program("kadrix"), dir.path("--help")}, 2, "Using port : 0x378\n"},
  };
  for (const Case& c : cases) {
    // Nothing exists at this name, so a sender that finds its image fails here instead of driving
    // a real port.
    Finished run = runProgram(c.argv, {"ORVO_LINK=" + dir.path("no-wire")});
    EXPECT_EQ(run.status, c.status) << c.argv[1] << run.err;
    // Compared whole, so help or version text printed before the old message would fail as well.
    EXPECT_EQ(run.out, c.out) << c.argv[1];
  }
  // One movret case names this output; a missing input must not leave it behind.
  EXPECT_FALSE(fileExists(dir.path("out")));
}

}  // namespace
