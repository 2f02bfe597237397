// The mode of movret's output: a new image is made as "wb" would make it,
// 0666 less the umask; an image written over keeps the mode it had.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/container_builder.h"
#include "tests/process.h"

namespace {

TEST(MovretOutput, ModeOfANewAndOfAnExistingImage) {
  struct Case {
    const char* what;
    int umask;
    int existingMode;  // -1: no output before the run
    int mode;
  };
  const Case cases[] = {
      {"new output, umask 027", 027, -1, 0640},
      {"new output, umask 0", 0, -1, 0666},
      {"existing output, umask 077", 077, 0604, 0604},
      {"existing output, umask 0", 0, 0640, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir.path("in.xxu"), container({{"UPGRADE", patternBytes(100)}}));
    if (c.existingMode >= 0) {
      writeFile(dir.path("out.orx"), patternBytes(10));
      ASSERT_EQ(chmod(dir.path("out.orx").c_str(), static_cast<mode_t>(c.existingMode)), 0);
    }
    Finished run = runProgram({program("movret"), dir.path("in.xxu"), dir.path("out.orx")}, {}, 120,
                              {.umask = c.umask});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    struct stat info {};
    ASSERT_EQ(stat(dir.path("out.orx").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(c.mode));
  }
}

}  // namespace
