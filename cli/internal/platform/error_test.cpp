#include "cli/internal/platform/error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

TEST(ErrorTextTest, TheSystemsWordsAndTheProgramsCase) {
  struct Case {
    int err;
    std::string system, program;
  } cases[] = {
      {ENOENT, "No such file or directory", "no such file or directory"},
      {EACCES, "Permission denied", "permission denied"},
      {EISDIR, "Is a directory", "is a directory"},
      {EEXIST, "File exists", "file exists"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SystemErrorText(c.err), c.system);
    EXPECT_EQ(ErrnoText(c.err), c.program);
  }
  // A number the system has no name for still reads as a reason (the C
  // library of Windows does not give the number).
  EXPECT_FALSE(ErrnoText(987654).empty());
#if !defined(_WIN32)
  EXPECT_NE(ErrnoText(987654).find("987654"), std::string::npos);
#endif
}

}  // namespace
}  // namespace zelk::platform
