/*
 * These tests call CheckGoldenFile and ReadGoldenFile directly, with modes passed in explicitly,
 * against files in a TempDir. EXPECT_NONFATAL_FAILURE absorbs each expected ADD_FAILURE or EXPECT
 * failure and checks that its message contains the given text.
 */
#include "tests/support/golden.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

namespace zelk::testing {
namespace {

// The modes are given here rather than read by GoldenModeOfThisRun, so the tests behave the same
// whether the run updates golden files or runs under CI.
constexpr GoldenMode kCheck{false, false};
constexpr GoldenMode kUpdate{true, false};
constexpr GoldenMode kUpdateInCi{true, true};

// The bytes as they stand: line ends of both kinds, no line end at the end.
const std::string kText = "one\r\ntwo\n\xE2\x80\x94 three";

TEST(GoldenFile, AnUpdateWritesTheBytesThatACheckThenExpects) {
  TempDir dir;
  const std::string path = dir.file("text.txt");
  CheckGoldenFile(path, kText, kUpdate);
  EXPECT_EQ(ReadFileOrDie(path), kText);
  CheckGoldenFile(path, kText, kCheck);
  // One added line end here, and CRLF turned into LF on the next line, each count as a difference,
  // which shows the comparison is byte for byte.
  EXPECT_NONFATAL_FAILURE(CheckGoldenFile(path, kText + "\n", kCheck), "differs from the golden file " + path);
  EXPECT_NONFATAL_FAILURE(CheckGoldenFile(path, "one\ntwo\n\xE2\x80\x94 three", kCheck), "ZELK_UPDATE_GOLDEN=1");
}

TEST(GoldenFile, AMissingFileFailsAndIsNotMade) {
  TempDir dir;
  const std::string path = dir.file("none.txt");
  EXPECT_NONFATAL_FAILURE(CheckGoldenFile(path, "", kCheck), "no golden file " + path);
  EXPECT_NONFATAL_FAILURE(ReadGoldenFile(path), "no golden file " + path);
  // The refusal under CI returns before the file is opened, so the next read still finds no file.
  EXPECT_NONFATAL_FAILURE(CheckGoldenFile(path, kText, kUpdateInCi), "refused where CI is set");
  EXPECT_NONFATAL_FAILURE(ReadGoldenFile(path), "no golden file");
}

TEST(GoldenFile, AnUpdateWhereCiIsSetFailsAndKeepsTheFile) {
  TempDir dir;
  const std::string path = dir.file("text.txt");
  WriteFileOrDie(path, kText);
  EXPECT_NONFATAL_FAILURE(CheckGoldenFile(path, "changed", kUpdateInCi), "is not rewritten");
  EXPECT_EQ(ReadFileOrDie(path), kText);
}

}  // namespace
}  // namespace zelk::testing
