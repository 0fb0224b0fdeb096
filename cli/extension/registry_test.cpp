/*
 * Tests registry dispatch, the root help, runtime resolution and the flag helpers. FakeGroup
 * records each run's words and runtime and returns a fixed status. Both fixtures point
 * ZELK_CLI_HOME at a temporary directory, so the credential store is read only from there, and
 * ResolveRuntimeTest writes credentials.json into it to shape the store. Expected help is built
 * from kHead and kFlags, which must match the foundation rows and flag table byte for byte. Table
 * tests pin the edge cases of parseOutput, extractFrameworkFlags and firstNonEmpty.
 */
#include "cli/extension/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/extension/global_flags.h"
#include "cli/extension/ops/table.h"
#include "cli/internal/version/version.h"
#include "tests/support/process.h"
#include "tests/support/fake_env.h"
#include "tests/support/http_doubles.h"

namespace zelk::extension {
namespace {

using platform::StringWriter;

// A group that records how it was run.
class FakeGroup : public CommandGroup {
 public:
  // The status given here is what Run returns, so tests can check that dispatch passes a group's
  // status through unchanged.
  FakeGroup(std::string name, std::vector<std::string> aliases, std::string help, int status = 0)
      : name_(std::move(name)), aliases_(std::move(aliases)), help_(std::move(help)), status_(status) {}
  std::vector<std::string> Aliases() const override { return aliases_; }
  std::string HelpShort() const override { return help_; }
  std::string Name() const override { return name_; }
  // The runtime is copied into lastRuntime. Its HTTP and Env references still point at the
  // fixture's objects, which the tests check by address.
  int Run(const platform::Context&, const Args& args, Runtime rt, Writer& out, Writer&) override {
    ++runs;
    lastArgs = args;
    lastRuntime.emplace(rt);
    out.Write("ran " + name_ + "\n");
    return status_;
  }

  int runs = 0;
  Args lastArgs;
  std::optional<Runtime> lastRuntime;

 private:
  std::string name_;
  std::vector<std::string> aliases_;
  std::string help_;
  int status_;
};

// The foundation rows, padded to the 20-character column exactly as RootHelp prints them.
const char* kHead =
    "ZELK CLI\n"
    "\n"
    "Usage:\n"
    "  zelk [--json] <command> [arguments]\n"
    "\n"
    "Foundation commands:\n"
    "  help                 Show this help.\n"
    "  version              Print CLI version.\n"
    "  configure            Configure a local Morix service-user credential.\n"
    "  profiles list        List built-in environment profiles.\n"
    "  profiles show NAME   Show one environment profile.\n"
    "  auth                 Manage Morix credential profiles (login / service-user / workload / status / logout).\n"
    "  sts exchange-token   Exchange a workload OIDC JWT for a Morix access token.\n";

// --context-id and --region are taken by extractFrameworkFlags but are absent here. This string
// therefore pins which flags the root help shows.
const char* kFlags =
    "\n"
    "Global flags:\n"
    "  --auth NAME          Stored credential to use (default: \"default\").\n"
    "  --profile NAME       Environment profile: local | localstack | prod-intl.\n"
    "  --api-base-url URL   Override the API gateway base URL (e.g. staging).\n"
    "  --json               Emit foundation-command output as JSON.\n"
    "\n";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.vars["ZELK_CLI_HOME"] = home_; }

  // Both writers are cleared before every run, so each case sees only its own output. A fresh
  // factory is built over the fixture's environment, HTTP client and input.
  int run(Registry& r, const Args& args) {
    out.clear();
    err.clear();
    return r.Run(args, cli::NewFactory(out, err, env_, *http_, in_));
  }

  // The returned pointer stays valid for as long as the registry owns the group.
  FakeGroup* add(Registry& r, std::string name, std::vector<std::string> aliases, std::string help, int status = 0) {
    auto g = std::make_unique<FakeGroup>(std::move(name), std::move(aliases), std::move(help), status);
    FakeGroup* raw = g.get();
    r.Register(std::move(g));
    return raw;
  }

  testing::TempDir tmp_;
  // Members initialize in declaration order. home_ reads tmp_ and http_ reads env_, so those two
  // must stay declared after the members they use.
  std::string home_ = tmp_.path();
  testing::FakeEnv env_;
  std::unique_ptr<platform::HttpClient> http_ = platform::NewHttpClient(env_);
  platform::StringReader in_{""};
  StringWriter out, err;
};

TEST_F(RegistryTest, RootHelpWithoutGroups) {
  Registry r = NewRegistry();
  EXPECT_EQ(run(r, {}), 0);
  EXPECT_EQ(out.str(), std::string(kHead) + kFlags);
  EXPECT_EQ(err.str(), "");
}

// The padding width is 16, from "app-provisioning", so the longest name is followed by a single
// blank. Aliases never appear in the listing.
TEST_F(RegistryTest, RootHelpListsGroupsSortedAndPaddedToLongestName) {
  Registry r = NewRegistry();
  add(r, "twins", {}, "Twin commands.");
  add(r, "app-provisioning", {"acquire"}, "Acquire things.");
  add(r, "org", {"orgs", "organization"}, "Org commands.");
  EXPECT_EQ(run(r, {"help"}), 0);
  EXPECT_EQ(out.str(), std::string(kHead) +
                           "\n"
                           "Tier commands (per-command authz via PDP, PLT-0009):\n"
                           "  app-provisioning Acquire things.\n"
                           "  org              Org commands.\n"
                           "  twins            Twin commands.\n" +
                           kFlags);
}

// Every case must produce exactly writeRootHelp's text on out and nothing on err. That includes
// trailing words after "help" and JSON words on either side of it.
TEST_F(RegistryTest, HelpWordsAndJsonWordsGiveRootHelp) {
  Registry r = NewRegistry();
  add(r, "org", {}, "Org.");
  std::string want;
  {
    StringWriter w;
    r.writeRootHelp(w);
    want = w.str();
  }
  const Args cases[] = {{},
                        {"-h"},
                        {"--help"},
                        {"help"},
                        {"help", "org", "extra"},
                        {"--json"},
                        {"--output", "json"},
                        {"--output=json"},
                        {"--json", "help"},
                        {"help", "--json"}};
  for (const auto& args : cases) {
    EXPECT_EQ(run(r, args), 0);
    EXPECT_EQ(out.str(), want);
    EXPECT_EQ(err.str(), "");
  }
}

// "-help" has a single dash, a framework flag before the group word is not recognized, lookup is
// case-sensitive, and a tab is quoted as "\t". Each case yields status 2 with the message followed
// by the full help on err.
TEST_F(RegistryTest, UnknownCommandGoesToErrorStreamWithHelp) {
  Registry r = NewRegistry();
  add(r, "org", {}, "Org.");
  StringWriter help;
  r.writeRootHelp(help);
  for (const auto& [args, word] : std::vector<std::pair<Args, std::string>>{
           {{"-help"}, "\"-help\""},
           {{"nope", "x"}, "\"nope\""},
           {{"--profile", "local", "org"}, "\"--profile\""},
           {{"Org"}, "\"Org\""},
           {{"a\tb"}, "\"a\\tb\""},
       }) {
    EXPECT_EQ(run(r, args), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "zelk: unknown command " + word + "\n\n" + help.str());
  }
}

// The first group repeats its own name as an alias without any collision. "catalog" then takes
// "orgs", and a distinct third group named "org" takes "org" again. Both collisions are recorded
// in order, and "orgs" now routes to catalog.
TEST_F(RegistryTest, CollisionsAreRecordedAndLaterRegistrantHoldsTheWord) {
  Registry r = NewRegistry();
  add(r, "org", {"orgs", "org"}, "first");  // repeating its own name: no collision
  EXPECT_TRUE(r.Collisions().empty());
  FakeGroup* second = add(r, "catalog", {"orgs"}, "second");
  add(r, "org", {}, "third");
  ASSERT_EQ(r.Collisions().size(), 2u);
  EXPECT_EQ(r.Collisions()[0], "\"orgs\" (org vs catalog)");
  EXPECT_EQ(r.Collisions()[1], "\"org\" (org vs org)");
  EXPECT_EQ(run(r, {"orgs", "x"}), 0);
  EXPECT_EQ(second->runs, 1);
}

// "-v" is handled as a foundation word, so the group aliased "-v" never runs and the version line
// is printed instead.
TEST_F(RegistryTest, FoundationWordsWinOverGroups) {
  Registry r = NewRegistry();
  FakeGroup* g = add(r, "version", {"-v"}, "shadowed");
  EXPECT_EQ(run(r, {"-v"}), 0);
  EXPECT_EQ(g->runs, 0);
  EXPECT_EQ(out.str(), std::string("zelk ") + version::Version + " (" + version::Commit + ")\n");
}

// JSON words in both forms and "--profile local" are stripped. "--org o1" is not a framework flag
// and reaches the group. With no store file present, the credential is empty, and the group's
// status 7 is returned.
TEST_F(RegistryTest, GroupReceivesStrippedWordsAndItsStatusIsReturned) {
  Registry r = NewRegistry();
  FakeGroup* g = add(r, "org", {"orgs"}, "Org.", 7);
  EXPECT_EQ(run(r, {"orgs", "get", "--json", "--org", "o1", "--profile", "local", "--output=json"}), 7);
  EXPECT_EQ(g->lastArgs, (Args{"get", "--org", "o1"}));
  ASSERT_TRUE(g->lastRuntime.has_value());
  EXPECT_EQ(g->lastRuntime->Profile.Name, "local");
  EXPECT_EQ(g->lastRuntime->Credential.Name, "");
  EXPECT_EQ(&g->lastRuntime->HTTP, http_.get());
  EXPECT_EQ(&g->lastRuntime->Env, &env_);
}

// Matching is case-sensitive for both "--JSON" and the value "JSON". A lone "--output" is kept. In
// "--output --json" the JSON word is still removed while "--output" remains.
TEST(ParseOutputTest, Table) {
  struct Case {
    Args in;
    bool json;
    Args rest;
  } cases[] = {
      {{"version", "--json"}, true, {"version"}},
      {{"--json", "version"}, true, {"version"}},
      {{"version", "--output", "json"}, true, {"version"}},
      {{"version", "--output", "yaml"}, false, {"version", "--output", "yaml"}},
      {{"version", "--output=JSON"}, false, {"version", "--output=JSON"}},
      {{"version", "--output=json"}, true, {"version"}},
      {{"--output"}, false, {"--output"}},
      {{"--output", "--json"}, true, {"--output"}},
      {{"--json", "--json"}, true, {}},
      {{"--JSON"}, false, {"--JSON"}},
  };
  for (const auto& c : cases) {
    auto [json, rest] = parseOutput(c.in);
    EXPECT_EQ(json, c.json);
    EXPECT_EQ(rest, c.rest);
  }
}

// Covers the value forms, the "true" default before a "--" word, the last occurrence winning, a
// single-dash value being taken, case-sensitive names, "--" kept as an ordinary word, and '='
// inside a value.
TEST(ExtractFrameworkFlagsTest, Table) {
  struct Case {
    Args in;
    std::map<std::string, std::string, std::less<>> flags;
    Args rest;
  } cases[] = {
      {{"get", "--org", "o1"}, {}, {"get", "--org", "o1"}},
      {{"--auth", "ci", "get"}, {{"auth", "ci"}}, {"get"}},
      {{"get", "--profile=local", "--region", "eu"}, {{"profile", "local"}, {"region", "eu"}}, {"get"}},
      {{"--auth="}, {{"auth", ""}}, {}},
      {{"get", "--auth"}, {{"auth", "true"}}, {"get"}},
      {{"--auth", "--org", "x"}, {{"auth", "true"}}, {"--org", "x"}},
      {{"--auth", "-x"}, {{"auth", "-x"}}, {}},
      {{"--profile", "a", "--profile=b"}, {{"profile", "b"}}, {}},
      {{"--profile=a", "--profile", "b"}, {{"profile", "b"}}, {}},
      {{"--Profile", "x", "--limit", "5"}, {}, {"--Profile", "x", "--limit", "5"}},
      {{"--", "--context-id", "c1", "get"}, {{"context-id", "c1"}}, {"--", "get"}},
      {{"--api-base-url=http://x/?a=b"}, {{"api-base-url", "http://x/?a=b"}}, {}},
      {{"-auth", "x"}, {}, {"-auth", "x"}},
  };
  for (const auto& c : cases) {
    auto got = extractFrameworkFlags(c.in);
    EXPECT_EQ(got.flags, c.flags);
    EXPECT_EQ(got.rest, c.rest);
  }
}

// Every framework flag of the table is taken out in both forms; none can
// name an operation's identifier.
TEST(ExtractFrameworkFlagsTest, EveryListedFlagIsTakenAndReserved) {
  // For each framework flag, the later "=v2" form overrides the earlier value. ops::ValidTable
  // must also reject any operation path placeholder named like that flag.
  for (const GlobalFlag& f : kFrameworkFlags) {
    const std::string name(f.name);
    auto got = extractFrameworkFlags({"get", "--" + name, "v1", "--" + name + "=v2", "x"});
    EXPECT_EQ(got.flags, (std::map<std::string, std::string, std::less<>>{{name, "v2"}})) << name;
    EXPECT_EQ(got.rest, (Args{"get", "x"})) << name;
    const std::string path = "/v1/{" + name + "}";
    const ops::Op row[] = {{"get", "GET", path, false, "Get"}};
    EXPECT_FALSE(ops::ValidTable(row)) << name;
  }
  const ops::Op plain[] = {{"get", "GET", "/v1/{thing}", false, "Get"}};
  EXPECT_TRUE(ops::ValidTable(plain));
}

// A tab counts as blank. The winner keeps its surrounding spaces, and an empty list yields "".
TEST(FirstNonEmptyTest, ReturnsFirstNonBlankUnchanged) {
  EXPECT_EQ(firstNonEmpty({"", " ", " local ", "prod-intl"}), " local ");
  EXPECT_EQ(firstNonEmpty({"", "\t"}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

// Runtime resolution in an environment of the test's own.
class ResolveRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.vars["ZELK_CLI_HOME"] = home_; }
  // Overwrites the store file in the fixture's home with the given credential objects at store
  // version 1.
  void writeStore(const std::string& credentials) {
    std::ofstream(home_ + "/credentials.json") << "{\"version\": 1, \"credentials\": [" << credentials << "]}";
  }
  // Calls resolveRuntime directly, so neither the group lookup nor any output parsing takes part.
  Registry::Resolved resolve(const Args& args) {
    err.clear();
    return registry.resolveRuntime(args, cli::NewFactory(out, err, env_, http, in));
  }

  testing::TempDir tmp_;
  std::string home_ = tmp_.path();
  testing::FakeEnv env_;
  testing::RecordingHttp http;
  platform::StringReader in{""};
  Registry registry = NewRegistry();
  StringWriter out, err;
};

const char* kDefaultLocalstack =
    R"({"name": "default", "kind": "human-interactive", "profile": "localstack",
        "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
        "bearer_token": "tok-default", "session_context_id": "ctx-stored"})";
const char* kServiceUser =
    R"({"name": "ci", "kind": "service-user", "profile": "prod-intl",
        "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
        "account_id": "acct", "access_key_id": "AK", "secret_access_key": "SK", "session_token": "ST",
        "no_console_access": true})";

// With no store file, the implicit "default" lookup fails silently and the profile falls back to
// the registry default.
TEST_F(ResolveRuntimeTest, NoFlagsNoStore) {
  auto r = resolve({"get"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.runtime->Profile.Name, "prod-intl");
  EXPECT_EQ(r.runtime->Credential.Name, "");
  EXPECT_FALSE(r.runtime->Credential.NoConsoleAccess);
  EXPECT_EQ(&r.runtime->HTTP, &http);
  EXPECT_EQ(&r.runtime->Env, &env_);
  EXPECT_EQ(r.rest, Args{"get"});
}

// The stored credential's profile applies when no flag is given. --profile overrides it. --auth
// switches both the credential and, through that credential, the profile.
TEST_F(ResolveRuntimeTest, DefaultCredentialAndItsProfile) {
  writeStore(std::string(kDefaultLocalstack) + "," + kServiceUser);
  auto r = resolve({"get"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.runtime->Credential.Name, "default");
  EXPECT_EQ(r.runtime->Credential.BearerToken, "tok-default");
  EXPECT_EQ(r.runtime->Profile.Name, "localstack");
  auto r2 = resolve({"get", "--profile", "prod-intl"});
  EXPECT_EQ(r2.runtime->Profile.Name, "prod-intl");
  EXPECT_EQ(r2.runtime->Credential.Name, "default");
  auto r3 = resolve({"--auth", "ci", "get"});
  ASSERT_EQ(r3.status, 0);
  EXPECT_EQ(r3.runtime->Credential.Kind, "service-user");
  EXPECT_EQ(r3.runtime->Credential.AccountID, "acct");
  EXPECT_EQ(r3.runtime->Credential.AccessKeyID, "AK");
  EXPECT_EQ(r3.runtime->Credential.SecretAccessKey, "SK");
  EXPECT_EQ(r3.runtime->Credential.SessionToken, "ST");
  EXPECT_TRUE(r3.runtime->Credential.NoConsoleAccess);
  EXPECT_EQ(r3.runtime->Profile.Name, "prod-intl");
}

// Values are trimmed before use. A context id of "\t" keeps the stored one, and a blank API base
// URL keeps the profile's own URL.
TEST_F(ResolveRuntimeTest, OverridesAppliedTrimmedAndBlankIgnored) {
  writeStore(kDefaultLocalstack);
  auto r = resolve({"--api-base-url", " http://127.0.0.1:9/ ", "--region= eu-1 ", "--context-id", "\t"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.runtime->Profile.APIBaseURL, "http://127.0.0.1:9/");
  EXPECT_EQ(r.runtime->Profile.Region, "eu-1");
  EXPECT_EQ(r.runtime->Credential.SessionContextID, "ctx-stored");
  auto r2 = resolve({"--context-id", " c2 ", "--api-base-url", " "});
  EXPECT_EQ(r2.runtime->Credential.SessionContextID, "c2");
  EXPECT_EQ(r2.runtime->Profile.APIBaseURL, "http://api.morix.localhost");
}

// Names are never trimmed, a bare flag looks up "true", and unknown profiles are refused. An empty
// "=" value is treated like an absent flag.
TEST_F(ResolveRuntimeTest, Failures) {
  writeStore(kServiceUser);
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"--auth", "default"},
       "zelk: credential \"default\" not found; configure it with `zelk auth login` or `zelk configure`\n"},
      {{"get", "--auth"},
       "zelk: credential \"true\" not found; configure it with `zelk auth login` or `zelk configure`\n"},
      {{"--auth", " ci"},
       "zelk: credential \" ci\" not found; configure it with `zelk auth login` or `zelk configure`\n"},
      {{"--profile"}, "zelk: unknown profile \"true\"\n"},
      {{"--profile", " local"}, "zelk: unknown profile \" local\"\n"},
      {{"--profile", "staging"}, "zelk: unknown profile \"staging\"\n"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(err.str(), c.err);
  }
  // An empty --auth or --profile is as if absent.
  auto r = resolve({"--auth=", "--profile="});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.runtime->Profile.Name, "prod-intl");
}

// A store that cannot be parsed is treated as "not found": silent for the implicit default, an
// error once a name is given.
TEST_F(ResolveRuntimeTest, UnreadableStoreIsSilentWithoutAuth) {
  std::ofstream(home_ + "/credentials.json") << "{not json";
  auto r = resolve({"get"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(err.str(), "");
  auto r2 = resolve({"--auth", "ci"});
  EXPECT_EQ(r2.status, 2);
  EXPECT_EQ(err.str(),
            "zelk: credential \"ci\" not found; configure it with `zelk auth login` or `zelk configure`\n");
}

}  // namespace
}  // namespace zelk::extension
