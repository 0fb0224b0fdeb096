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

// What a run does with golden files: check them, or rewrite them (update),
// which is refused where the run is automated (ci).
struct GoldenMode {
  bool update = false;
  bool ci = false;
};

// The mode of this run, from the test process's variables
// ZELK_UPDATE_GOLDEN and CI (set and not empty).
inline GoldenMode GoldenModeOfThisRun() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return {set("ZELK_UPDATE_GOLDEN"), set("CI")};
}

// The bytes of the golden file at path; a file that cannot be read fails
// the test and gives "".
inline std::string ReadGoldenFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "no golden file " << path << " (ZELK_UPDATE_GOLDEN=1 writes it, see tests/support/golden.h)";
    return "";
  }
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Expects actual to be the bytes of the golden file at path, or writes them
// there when the mode says to update.
inline void CheckGoldenFile(const std::string& path, const std::string& actual, GoldenMode mode) {
  if (mode.update) {
    if (mode.ci) {
      ADD_FAILURE() << "ZELK_UPDATE_GOLDEN is refused where CI is set: " << path << " is not rewritten";
      return;
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << actual;
    f.close();
    if (!f) ADD_FAILURE() << "cannot write the golden file " << path;
    return;
  }
  EXPECT_EQ(actual, ReadGoldenFile(path)) << "differs from the golden file " << path
                                          << "; if the change is intended, rewrite it with ZELK_UPDATE_GOLDEN=1 "
                                             "(see tests/support/golden.h) and commit the difference";
}

// The text of a golden file (relative: its path under the source tree), for
// a table of cases that expects it; the test that checks the same text with
// ExpectGolden is the one that rewrites it.
inline std::string GoldenText(std::string_view relative) { return ReadGoldenFile(GoldenPath(relative)); }

// Expects actual to be the text of the golden file at relative (a path
// under the source tree), or writes it there when this run updates them.
inline void ExpectGolden(std::string_view relative, const std::string& actual) {
  CheckGoldenFile(GoldenPath(relative), actual, GoldenModeOfThisRun());
}

}  // namespace zelk::testing
