// The program's own words through the real binary: root help with all
// thirty tier groups, unknown commands, version and profiles.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/process.h"

namespace zelk {
namespace {

using testing::RunZelk;

// Splits at each newline, dropping the newline itself; a trailing newline adds no empty last row,
// while a blank line in the middle gives an empty string.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(FoundationProgramE2E, RootHelpListsThirtyGroupsInByteOrder) {
  testing::TempDir home;
  auto r = RunZelk({}, home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string heading = "Tier commands (per-command authz via PDP, PLT-0009):\n";
  // The group rows are the text between this heading and the blank line before "Global flags:", so
  // a missing or extra group changes the row count checked below.
  auto start = r.out.find(heading);
  ASSERT_NE(start, std::string::npos);
  auto end = r.out.find("\n\nGlobal flags:\n");
  ASSERT_NE(end, std::string::npos);
  auto rows = lines(r.out.substr(start + heading.size(), end - start - heading.size()));
  const std::vector<std::string> names = {
      "access",        "account",     "alarms",          "app-provisioning", "attributes", "audit",
      "commerce",      "connect",     "developer",       "entitlements",     "identity",   "inventory",
      "licensing",     "marketplace", "org",             "pipelines",        "pki",        "provisioning",
      "publisher",     "quota",       "registry",        "rollouts",         "rules",      "service-catalog",
      "signing-keys",  "simulation",  "sinks",           "telemetry",        "twins",      "wendlock"};
  // Thirty names, already in byte order, so any reordering fails a row-by-row match.
  ASSERT_EQ(rows.size(), names.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each row is two blanks, the name, blanks up to index 18, then help text from index 19; for
    // "access" (6 chars) that is 2 + 6 + 11 blanks = 19.
    EXPECT_EQ(rows[i].substr(0, 2 + names[i].size()), "  " + names[i]);
    EXPECT_NE(rows[i][19], ' ') << rows[i];  // help text starts in column 20
    EXPECT_EQ(rows[i].substr(2 + names[i].size(), 18 - 2 - names[i].size() + 1),
              std::string(17 - names[i].size(), ' '))
        << rows[i];
  }
  // app-provisioning is the longest name (16 chars), which leaves exactly 17 - 16 = 1 blank before
  // its text.
  EXPECT_EQ(rows[3], "  app-provisioning Plevantrix: acquire/assign application provisioning + request voting");
  EXPECT_EQ(rows[4], "  attributes       Brastel: device attribute buckets \xe2\x80\x94 server/shared/client (ADR-0031)");
  // The help text ends in a blank line, so its last two bytes are both newlines.
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");

  // The same text for every way of asking, and after an unknown command.
  for (const auto& args : {std::vector<std::string>{"help"}, {"--help", "x"}, {"-h"}, {"--json"}}) {
    // Every spelling of help, including --help with a stray argument and --json alone, must print
    // byte-identical text and exit 0.
    auto again = RunZelk(args, home.path());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, r.out);
  }
  // A global flag before any command is taken as the command word itself, so it is reported as
  // unknown, exits 2, and stderr repeats the root help after a blank line.
  auto unknown = RunZelk({"--profile", "local", "identity"}, home.path());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "zelk: unknown command \"--profile\"\n\n" + r.out);
}

TEST(FoundationProgramE2E, VersionAndProfiles) {
  testing::TempDir home;
  auto v = RunZelk({"version"}, home.path());
  EXPECT_EQ(v.status, 0);
  // rfind at position 0 acts as a starts-with check, since the commit in parentheses varies from
  // build to build.
  EXPECT_EQ(v.out.rfind("zelk v0.1.4 (", 0), 0u) << v.out;
  auto j = RunZelk({"--output", "json", "-v"}, home.path());
  EXPECT_EQ(j.status, 0);
  // The JSON form puts commit before version, with two-blank indentation.
  EXPECT_EQ(j.out.rfind("{\n  \"commit\": \"", 0), 0u) << j.out;
  EXPECT_NE(j.out.find("\",\n  \"version\": \"v0.1.4\"\n}\n"), std::string::npos) << j.out;
  auto p = RunZelk({"profile", "list"}, home.path());
  EXPECT_EQ(p.status, 0);
  // Names are padded to eight columns plus one blank; longer names keep just the single blank.
  EXPECT_EQ(p.out,
            "local    http://api.morix.localhost\n"
            "localstack http://api.morix.localhost\n"
            "prod-intl https://api.morix.example\n");
  // The plural "profiles" is accepted too, and an unknown profile exits 2 with the command path as
  // prefix.
  auto bad = RunZelk({"profiles", "show", "staging"}, home.path());
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "zelk profiles show: unknown profile \"staging\"\n");
}

TEST(FoundationProgramE2E, FrameworkFlagErrorsStopBeforeTheGroup) {
  testing::TempDir home;
  // The credential is resolved before the org group runs, so this fails with status 2 and nothing
  // on stdout.
  auto r = RunZelk({"org", "get", "--org", "o1", "--auth", "ci"}, home.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk: credential \"ci\" not found; configure it with `zelk auth login` or `zelk configure`\n");
  r = RunZelk({"twins", "get", "--profile", "staging"}, home.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelk: unknown profile \"staging\"\n");
  // Without a credential the identity client refuses before sending.
  r = RunZelk({"org", "get", "--org", "o1", "--api-base-url", "http://127.0.0.1:9"}, home.path());
  // Status 1 rather than 2, because this error comes from the group's client and not from flag
  // handling.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelk org get: human bearer token is required\n");
}

}  // namespace
}  // namespace zelk
