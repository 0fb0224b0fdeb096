// Secrets handed to the built program through a real pipe on its standard
// input, with the value "-" of --token, --secret-access-key and
// --subject-token: what is stored, what is refused, and that the secret
// reaches neither output stream.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace zelk {
namespace {

using testing::ReadFileOrDie;
using testing::RunZelk;
using testing::TempDir;

constexpr char kToken[] = "PIPED-bearer-5c1e90";
constexpr char kKey[] = "PIPED-secret-key-2a7d44";
constexpr char kSubject[] = "PIPED-subject-jwt-e83b61";

void expectNoSecret(const testing::ProcessResult& r) {
  for (const char* s : {kToken, kKey, kSubject}) {
    EXPECT_EQ(r.out.find(s), std::string::npos) << s;
    EXPECT_EQ(r.err.find(s), std::string::npos) << s;
  }
}

TEST(SecretInputE2E, EachFlagReadsItsSecretFromAPipe) {
  TempDir home;
  const std::string file = home.file("credentials.json");

  auto r = RunZelk({"auth", "login", "--profile", "local", "--token", "-"}, home.path(), std::string(kToken) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Saved human-interactive credential \"default\" for profile local\n");
  EXPECT_EQ(r.err, "");
  expectNoSecret(r);
  EXPECT_NE(ReadFileOrDie(file).find(std::string("\"bearer_token\": \"") + kToken + "\""), std::string::npos);

  r = RunZelk({"configure", "--name", "ci", "--account-id", "a", "--access-key-id", "AKID", "--secret-access-key", "-",
               "--json"},
              home.path(), std::string(kKey) + "\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"has_secret\": true"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  expectNoSecret(r);
  EXPECT_NE(ReadFileOrDie(file).find(std::string("\"secret_access_key\": \"") + kKey + "\""), std::string::npos);

  r = RunZelk({"auth", "service-user", "configure", "--name", "svc", "--account-id", "a", "--access-key-id", "AKID",
               "--secret-access-key=-"},
              home.path(), kKey);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Saved service-user credential \"svc\" for profile prod-intl\n");
  expectNoSecret(r);

  // The subject token is read (the audience is checked after it), and
  // nothing is sent without an audience.
  r = RunZelk({"sts", "exchange-token", "--subject-token", "-"}, "", std::string(kSubject) + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk sts exchange-token: audience is required\n");
  expectNoSecret(r);
}

TEST(SecretInputE2E, AnEmptyPipeIsAnEmptyValue) {
  TempDir home;
  for (const std::string& input : {std::string(), std::string("\n")}) {
    auto r = RunZelk({"auth", "login", "--token", "-"}, home.path(), input);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk auth login: bearer token is required for human-interactive credentials\n");

    r = RunZelk({"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "-"}, home.path(),
                input);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "zelk configure: access key id and secret access key are required for service-user credentials\n");

    r = RunZelk({"sts", "exchange-token", "--subject-token", "-", "--audience", "a"}, "", input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk sts exchange-token: subject token is required\n");
  }
}

TEST(SecretInputE2E, AnOversizedLineIsRefused) {
  // The program stops reading at the limit; the rest of the input meets a
  // closed pipe, which the launcher takes as the end of the writing.
  TempDir home;
  const std::string big(200 * 1024, 'x');
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"auth", "login", "--token", "-"},
       "zelk auth login: read --token from standard input: larger than the 64 KiB limit\n"},
      {{"auth", "service-user", "configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "-"},
       "zelk auth service-user configure: read --secret-access-key from standard input: larger than the 64 KiB "
       "limit\n"},
      {{"sts", "exchange-token", "--subject-token", "-", "--audience", "a"},
       "zelk sts exchange-token: read --subject-token from standard input: larger than the 64 KiB limit\n"},
      // The input is read where the value is used: a command that fails a
      // check that comes first never reads it and says what that check says.
      {{"sts", "exchange-token", "--profile", "staging", "--subject-token", "-", "--audience", "a"},
       "zelk sts exchange-token: unknown profile \"staging\"\n"},
      {{"auth", "login", "--profile", "staging", "--token", "-"}, "zelk auth login: unknown profile \"staging\"\n"},
      {{"configure", "--kind", "workload-identity", "--secret-access-key", "-"},
       "zelk configure: credential kind \"workload-identity\" is not supported; use explicit auth commands for "
       "human SSO or workload federation\n"},
      {{"auth", "service-user", "configure", "--secret-access-key", "-"},
       "zelk auth service-user configure: account id is required for service-user credentials\n"},
  };
  for (const auto& c : cases) {
    auto r = RunZelk(c.args, home.path(), big);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(home.file("credentials.json")));
}

TEST(SecretInputE2E, OnlyFlagsWhoseValueIsStoredOrSentReadThePipe) {
  // What is not read meets a closed pipe, which the launcher takes as the
  // end of the writing.
  TempDir home;
  const std::string refused =
      "zelk configure: credential kind \"human-interactive\" is not supported; use explicit auth commands for human "
      "SSO or workload federation\n";
  // configure stores no token: "-" refuses it as any other value does, an
  // empty line on the pipe included.
  for (const std::string& input : {std::string("\n"), std::string(kKey) + "\n"}) {
    auto r = RunZelk({"configure", "--account-id", "a", "--access-key-id", "k", "--token", "-",
                      "--secret-access-key", "-"},
                     home.path(), input);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused);
    r = RunZelk({"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "s", "--token", "-"},
                home.path(), input);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, refused);
  }
  EXPECT_FALSE(std::filesystem::exists(home.file("credentials.json")));

  auto r = RunZelk({"auth", "login", "--token", "-x"}, home.path(), std::string(kToken) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string stored = ReadFileOrDie(home.file("credentials.json"));
  EXPECT_NE(stored.find("\"bearer_token\": \"-x\""), std::string::npos) << stored;
  EXPECT_EQ(stored.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace zelk
