// Golden files: a text a test expects, kept as a file of its own beside the
// unit it belongs to (a testdata folder), so that a long output such as a
// help text is read as it stands rather than as a C++ string.
//
// After an intended change of such a text, rewrite the files from what the
// program now makes, read the difference and commit it with the change:
//
//   ZELK_UPDATE_GOLDEN=1 build/zelk_tests --gtest_filter='AuthCommandTest.*'
//
// A run with ZELK_UPDATE_GOLDEN set writes the files and passes; it is
// refused where the variable CI is set, so that no automated run ever
// rewrites what it checks. The files are read and written as bytes (no
// line-end translation), the same on every system.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace zelk::testing {

// The path of a golden file, from its path under the source tree.
inline std::string GoldenPath(std::string_view relative) {
  return std::string(ZELK_SOURCE_DIR) + "/" + std::string(relative);
}

// Whether this run rewrites the golden files instead of checking them.
inline bool UpdatingGoldenFiles() {
  const char* v = std::getenv("ZELK_UPDATE_GOLDEN");
  return v != nullptr && *v != '\0';
}

// The text of a golden file, for a table of cases that expects it (the
// test that checks the same text with ExpectGolden is the one that rewrites
// it). A file that cannot be read fails the test and gives "".
inline std::string GoldenText(std::string_view relative) {
  const std::string path = GoldenPath(relative);
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "no golden file " << path << " (ZELK_UPDATE_GOLDEN=1 writes it, see tests/support/golden.h)";
    return "";
  }
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Expects actual to be the text of the golden file at relative (a path
// under the source tree), or writes it there when the run updates them.
inline void ExpectGolden(std::string_view relative, const std::string& actual) {
  const std::string path = GoldenPath(relative);
  if (UpdatingGoldenFiles()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') {
      ADD_FAILURE() << "ZELK_UPDATE_GOLDEN is refused where CI is set: " << path << " is not rewritten";
      return;
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << actual;
    f.close();
    if (!f) ADD_FAILURE() << "cannot write the golden file " << path;
    return;
  }
  const std::string expected = GoldenText(relative);
  EXPECT_EQ(actual, expected) << "differs from the golden file " << path
                              << "; if the change is intended, rewrite it with ZELK_UPDATE_GOLDEN=1 (see "
                                 "tests/support/golden.h) and commit the difference";
}

}  // namespace zelk::testing
