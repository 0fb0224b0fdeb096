#include "cli/internal/cli/cli.h"

#include <gtest/gtest.h>

#include "cli/internal/version/version.h"
#include "tests/support/fake_env.h"
#include "tests/support/http_doubles.h"

namespace zelk::cli {
namespace {

using platform::StringWriter;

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

TEST(OptionDefaultTest, TrimsAndFallsBack) {
  FlagMap f{{"blank", " \t "}, {"padded", "  x y "}, {"empty", ""}};
  EXPECT_EQ(optionDefault(f, "blank", "fb"), "fb");
  EXPECT_EQ(optionDefault(f, "empty", "fb"), "fb");
  EXPECT_EQ(optionDefault(f, "absent", "fb"), "fb");
  EXPECT_EQ(optionDefault(f, "padded", "fb"), "x y");
}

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
  Handled run(const Args& args) {
    out.clear();
    err.clear();
    return RunFoundation(args, NewFactory(out, err, env, http, in));
  }
  testing::FakeEnv env;
  testing::RecordingHttp http;
  platform::StringReader in{""};
  StringWriter out, err;
};

TEST_F(FoundationTest, VersionTextAndJson) {
  const std::string text = std::string("zelk ") + version::Version + " (" + version::Commit + ")\n";
  for (const auto& args : {Args{"version"}, Args{"--version"}, Args{"-v"}, Args{"version", "extra", "words"},
                           Args{"version", "--output", "yaml"}}) {
    auto h = run(args);
    EXPECT_TRUE(h.handled);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(out.str(), text);
  }
  const std::string json = std::string("{\n  \"commit\": \"") + version::Commit + "\",\n  \"version\": \"" +
                           version::Version + "\"\n}\n";
  for (const auto& args : {Args{"version", "--json"}, Args{"--json", "-v"}, Args{"version", "--output", "json"},
                           Args{"--output=json", "--version"}}) {
    auto h = run(args);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(out.str(), json);
  }
}

TEST_F(FoundationTest, DeclinesOtherWords) {
  for (const auto& args : {Args{}, Args{"--json"}, Args{"--output"}, Args{"org", "get"}, Args{"Version"}}) {
    auto h = run(args);
    EXPECT_FALSE(h.handled);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(out.str() + err.str(), "");
  }
}

TEST_F(FoundationTest, ProfilesList) {
  for (const auto& args : {Args{"profiles"}, Args{"profiles", "list"}, Args{"profile", "list", "x"}}) {
    auto h = run(args);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(out.str(),
              "local    http://api.morix.localhost\n"
              "localstack http://api.morix.localhost\n"
              "prod-intl https://api.morix.example\n");
  }
}

TEST_F(FoundationTest, ProfilesListJson) {
  auto h = run({"profiles", "list", "--json"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"name\": \"local\",\n"
            "      \"description\": \"Alias for localstack\",\n"
            "      \"api_base_url\": \"http://api.morix.localhost\",\n"
            "      \"docs_url\": \"http://docs.morix.localhost/dev/morix/\",\n"
            "      \"auth_base_url\": \"http://auth.morix.localhost\",\n"
            "      \"region\": \"ap-northeast-1\",\n"
            "      \"production\": false\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"localstack\",\n"
            "      \"description\": \"Full local development lane backed by LocalStack, local DNS, KrakenD, and "
            "Keycloak\",\n"
            "      \"api_base_url\": \"http://api.morix.localhost\",\n"
            "      \"docs_url\": \"http://docs.morix.localhost/dev/morix/\",\n"
            "      \"auth_base_url\": \"http://auth.morix.localhost\",\n"
            "      \"region\": \"ap-northeast-1\",\n"
            "      \"production\": false\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"prod-intl\",\n"
            "      \"description\": \"Production international lane\",\n"
            "      \"api_base_url\": \"https://api.morix.example\",\n"
            "      \"docs_url\": \"https://docs.morix.example/dev/morix/\",\n"
            "      \"auth_base_url\": \"https://auth.morix.example\",\n"
            "      \"region\": \"ap-northeast-1\",\n"
            "      \"production\": true\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST_F(FoundationTest, ProfilesShow) {
  auto h = run({"profiles", "show", "local"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(out.str(),
            "name: local\n"
            "description: Alias for localstack\n"
            "api_base_url: http://api.morix.localhost\n"
            "auth_base_url: http://auth.morix.localhost\n"
            "docs_url: http://docs.morix.localhost/dev/morix/\n");
  h = run({"--json", "profiles", "show", "prod-intl"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"name\": \"prod-intl\",\n"
            "  \"description\": \"Production international lane\",\n"
            "  \"api_base_url\": \"https://api.morix.example\",\n"
            "  \"docs_url\": \"https://docs.morix.example/dev/morix/\",\n"
            "  \"auth_base_url\": \"https://auth.morix.example\",\n"
            "  \"region\": \"ap-northeast-1\",\n"
            "  \"production\": true\n"
            "}\n");
}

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

TEST_F(FoundationTest, JsonWriteFailureIsStatusOne) {
  platform::FailingWriter bad;
  EXPECT_EQ(runVersion(bad, err, true), 1);
  EXPECT_EQ(runProfiles({"show", "local"}, bad, err, true), 1);
  EXPECT_EQ(runProfiles({"list"}, bad, err, true), 1);
  EXPECT_EQ(err.str(), "");  // the JSON writer says nothing
}

TEST_F(FoundationTest, TextWriteFailureIsStatusOneAndSaysSo) {
  platform::FailingWriter bad;
  EXPECT_EQ(runVersion(bad, err, false), 1);
  EXPECT_EQ(err.str(), "zelk version: write output: write failed\n");
  err.clear();
  EXPECT_EQ(runProfiles({}, bad, err, false), 1);
  EXPECT_EQ(err.str(), "zelk profiles list: write output: write failed\n");
  err.clear();
  EXPECT_EQ(runProfiles({"show", "local"}, bad, err, false), 1);
  EXPECT_EQ(err.str(), "zelk profiles show: write output: write failed\n");
}

}  // namespace
}  // namespace zelk::cli
