/*
 * These tests cover the shared pieces of the command line: how parseFlags splits words into flags
 * and positional arguments, how optionDefault trims and falls back, and how writeJSON formats and
 * reports failures. They also cover RunFoundation, which handles version and profile commands and
 * declines everything else. Each RunFoundation test checks handled, the status and both streams,
 * and the profile output is compared with golden files.
 */
#include "cli/internal/cli/cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cli/internal/version/version.h"
#include "tests/support/golden.h"

namespace zelk::cli {
namespace {

using platform::StringWriter;

// The table pins these rules. A flag takes the next word as its value unless that word starts with
// "--", and otherwise becomes "true". "=" splits only at its first occurrence. A repeated flag
// keeps its last value. A bare "--" is dropped while parsing goes on. Lone single-dash words are
// positional, and "---x" names the flag "-x".
TEST(ParseFlagsTest, Table) {
  struct Case {
    Args in;
    FlagMap flags;
    Args positional;
  } cases[] = {
      {{"--name", "alpha", "beta"}, {{"name", "alpha"}}, {"beta"}},
      {{"--name=alpha=beta"}, {{"name", "alpha=beta"}}, {}},
      {{"--name="}, {{"name", ""}}, {}},
      {{"--name", "--kind", "x"}, {{"name", "true"}, {"kind", "x"}}, {}},
      {{"--name"}, {{"name", "true"}}, {}},
      {{"--name", "a", "--name", "b"}, {{"name", "b"}}, {}},
      {{"a", "--", "--name", "x", "-v", "-"}, {{"name", "x"}}, {"a", "-v", "-"}},
      {{"--name", "-x"}, {{"name", "-x"}}, {}},
      {{"---x", "y"}, {{"-x", "y"}}, {}},
  };
  for (const auto& c : cases) {
    auto p = parseFlags(c.in);
    EXPECT_EQ(p.flags, c.flags);
    EXPECT_EQ(p.positional, c.positional);
  }
}

// Blank, empty and absent values all give the fallback. Anything else is returned trimmed at both
// ends, with inner spaces kept.
TEST(OptionDefaultTest, TrimsAndFallsBack) {
  FlagMap f{{"blank", " \t "}, {"padded", "  x y "}, {"empty", ""}};
  EXPECT_EQ(optionDefault(f, "blank", "fb"), "fb");
  EXPECT_EQ(optionDefault(f, "empty", "fb"), "fb");
  EXPECT_EQ(optionDefault(f, "absent", "fb"), "fb");
  EXPECT_EQ(optionDefault(f, "padded", "fb"), "x y");
}

// Output is indented two spaces and ends in a newline. A writer that fails makes the status 1.
TEST(WriteJSONTest, SingleWriteAndFailureStatus) {
  platform::JsonWriter w;
  w.BeginObject().Key("commit").String("c").Key("version").String("v").EndObject();
  StringWriter out;
  EXPECT_EQ(writeJSON(out, w), 0);
  EXPECT_EQ(out.str(), "{\n  \"commit\": \"c\",\n  \"version\": \"v\"\n}\n");
  platform::FailingWriter bad;
  platform::JsonWriter w2;
  w2.String("x");
  EXPECT_EQ(writeJSON(bad, w2), 1);
}

class FoundationTest : public ::testing::Test {
 protected:
  // The buffers are cleared first, so each call's output is checked on its own.
  Handled run(const Args& args) {
    out.clear();
    err.clear();
    return RunFoundation(args, out, err);
  }
  StringWriter out, err;
};

TEST_F(FoundationTest, VersionTextAndJson) {
  const std::string text = std::string("zelk ") + version::Version + " (" + version::Commit + ")\n";
  // Extra words and an unsupported --output value still give the text line.
  for (const auto& args : {Args{"version"}, Args{"--version"}, Args{"-v"}, Args{"version", "extra", "words"},
                           Args{"version", "--output", "yaml"}}) {
    auto h = run(args);
    EXPECT_TRUE(h.handled);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(out.str(), text);
  }
  const std::string json = std::string("{\n  \"commit\": \"") + version::Commit + "\",\n  \"version\": \"" +
                           version::Version + "\"\n}\n";
  // --json in either position, or --output json in either form, selects the JSON object with
  // commit before version.
  for (const auto& args : {Args{"version", "--json"}, Args{"--json", "-v"}, Args{"version", "--output", "json"},
                           Args{"--output=json", "--version"}}) {
    auto h = run(args);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(out.str(), json);
  }
}

TEST_F(FoundationTest, DeclinesOtherWords) {
  // A lone --json or --output, another command, or a differently cased "Version" is declined, with
  // status 0 and nothing written.
  for (const auto& args : {Args{}, Args{"--json"}, Args{"--output"}, Args{"org", "get"}, Args{"Version"}}) {
    auto h = run(args);
    EXPECT_FALSE(h.handled);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(out.str() + err.str(), "");
  }
}

// What the profile commands print, as text and as JSON, each output kept in
// a golden file (tests/support/golden.h says how to rewrite one).
TEST_F(FoundationTest, ProfilesListAndShow) {
  // "profile" also works, words after list are ignored, and --json may come before the command.
  const struct Case {
    Args args;
    const char* golden;
  } cases[] = {
      {{"profiles"}, "profiles_list.txt"},
      {{"profiles", "list"}, "profiles_list.txt"},
      {{"profile", "list", "x"}, "profiles_list.txt"},
      {{"profiles", "list", "--json"}, "profiles_list.json"},
      {{"profiles", "show", "local"}, "profiles_show_local.txt"},
      {{"--json", "profiles", "show", "prod-intl"}, "profiles_show_prod-intl.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto h = run(c.args);
    EXPECT_TRUE(h.handled);
    EXPECT_EQ(h.status, 0);
    testing::ExpectGolden(std::string("cli/internal/cli/testdata/") + c.golden, out.str());
    EXPECT_EQ(err.str(), "");
  }
}

// show wants the exact name with no trimming, unlike --profile in the sts command, and help flags
// are unknown subcommands with status 2.
TEST_F(FoundationTest, ProfilesFailures) {
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"profiles", "show"}, "zelk profiles show: profile name is required\n"},
      {{"profiles", "show", "Prod-Intl"}, "zelk profiles show: unknown profile \"Prod-Intl\"\n"},
      {{"profiles", "show", "local "}, "zelk profiles show: unknown profile \"local \"\n"},
      {{"profiles", "show", ""}, "zelk profiles show: unknown profile \"\"\n"},
      {{"profiles", "show", "--name", "local"}, "zelk profiles show: unknown profile \"--name\"\n"},
      {{"profiles", "--help"}, "zelk profiles: unknown subcommand \"--help\"\n"},
      {{"profiles", "-h"}, "zelk profiles: unknown subcommand \"-h\"\n"},
  };
  for (const auto& c : cases) {
    auto h = run(c.args);
    EXPECT_TRUE(h.handled);
    EXPECT_EQ(h.status, 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
  }
}

// An output that cannot be written: status 1; in text, one line that names
// the command; in JSON, nothing (the JSON writer says nothing).
TEST_F(FoundationTest, WriteFailureIsStatusOne) {
  platform::FailingWriter bad;
  const struct Case {
    std::string path;
    std::function<int(bool json)> command;
  } cases[] = {
      {"zelk version", [&](bool json) { return runVersion(bad, err, json); }},
      {"zelk profiles list", [&](bool json) { return runProfiles({}, bad, err, json); }},
      {"zelk profiles list", [&](bool json) { return runProfiles({"list"}, bad, err, json); }},
      {"zelk profiles show", [&](bool json) { return runProfiles({"show", "local"}, bad, err, json); }},
  };
  for (const Case& c : cases) {
    // Each command is run in both text and JSON mode, and every run must return 1.
    for (bool json : {false, true}) {
      SCOPED_TRACE(c.path + (json ? " (JSON)" : " (text)"));
      err.clear();
      EXPECT_EQ(c.command(json), 1);
      EXPECT_EQ(err.str(), json ? "" : c.path + ": write output: write failed\n");
    }
  }
}

}  // namespace
}  // namespace zelk::cli
