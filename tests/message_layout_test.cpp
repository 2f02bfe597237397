// A message that names a long path, as each kind of program prints it on
// stderr: every row within 80 columns, the words as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/container_builder.h"
#include "tests/joined_rows.h"
#include "tests/process.h"

namespace {

// Every row of err within 80 columns, and more than one of them.
void expectRowsWithin80Columns(const std::string& err) {
  std::size_t rows = 0;
  for (std::size_t at = 0; at < err.size(); ++rows) {
    std::size_t end = err.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the message ends without a newline:\n" << err;
    EXPECT_LE(end - at, 80u) << err.substr(at, end - at);
    at = end + 1;
  }
  EXPECT_GT(rows, 1u) << err;
}

TEST(MessageLayout, ALongPathKeepsEveryRowWithin80Columns) {
  TempDir dir;
  // About 200 columns of folders, none of them wider than a row.
  std::string deep = dir.path("a-folder-with-a-long-name");
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  while (deep.size() < 200) {
    deep += "/and-another-folder-inside";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  std::string fifo = deep + "/image.orx";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string upgrade = dir.path("in.xxu");
  writeFile(upgrade, container({{"UPGRADE", patternBytes(100)}}));
  struct Case {
    std::vector<std::string> argv;
    std::string says;
  };
  const Case cases[] = {
      {{program("kadrix"), fifo},
       "kadrix: " + fifo +
           " is a FIFO: its size cannot be known before it is read; copy it to a regular file "
           "and give that instead\n"},
      {{program("orvosim"), "--save", deep, dir.path("wire")},
       "orvosim: --save " + deep + " names a directory: give the name of a file\n"},
      {{program("movret"), upgrade, deep + "/missing/out.orx"},
       "movret: cannot create " + deep +
           "/missing/out.orx: No such file or directory; give an image name that can be "
           "written\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    Finished run = runProgram(c.argv, {"ORVO_LINK=" + dir.path("no-wire")}, 30);
    EXPECT_NE(run.status, 0);
    expectRowsWithin80Columns(run.err);
    EXPECT_EQ(joinedRows(run.err), c.says);
  }
}

}  // namespace
