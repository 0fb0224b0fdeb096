/*
 * Runs the configure and auth commands end to end against a credential store in a temporary
 * directory, using a fake clock and scripted standard input, and checks the exit status, both
 * output streams and the stored file. The fixture's run() is the single entry point: it drops the
 * command word, hands the rest to runConfigure or runAuth, and after every call fails the test if
 * any of the three secret constants shows up on out or err. In these tests, 0 means the command
 * succeeded and 2 means it was refused, or the store could not be read for a save or a named
 * lookup. Status 1 means output could not be written or a credential could not be read back, or
 * the store could not be read while listing or logging out. Most tests end with file() to show
 * that a refusal left no store behind. The later tests pin down the order of checks around reading
 * a secret from standard input when its value is "-".
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/cli/cli.h"
#include "cli/internal/cli/cli_auth_internal.h"
#include "cli/internal/platform/text.h"
#include "tests/support/fake_env.h"
#include "tests/support/golden.h"
#include "tests/support/input_doubles.h"
#include "tests/support/process.h"

namespace zelk::cli {

namespace {

using platform::Quote;
using platform::StringWriter;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// Distinctive secrets: none of them may ever reach a stream.
constexpr const char* kToken = "SECRET-bearer-7f3a";
constexpr const char* kKey = "SECRET-access-key-91c2";
constexpr const char* kSession = "SECRET-session-44d0";

// What configure says of a credential kind it does not store.
std::string refusedKind(const std::string& kind) {
  // Quote is applied to the kind, so expectations match its output even for a kind that holds
  // invalid UTF-8, as in OnlyStoredValuesMustBeValidUtf8.
  return "zelk configure: credential kind " + Quote(kind) +
         " is not supported; use explicit auth commands for human SSO or workload federation\n";
}
// configure refuses a command with one of these two lines when it sees any flag of the human or
// workload kind; tests compare err against them byte for byte.
const std::string kRefuseHuman = refusedKind("human-interactive");
const std::string kRefuseWorkload = refusedKind("workload-identity");

class AuthCommandTest : public ::testing::Test {
 protected:
  // Pins the fake clock, so every created_at and updated_at in the expected JSON is this instant;
  // StatusListAndSingle moves it forward to tell a later save apart.
  AuthCommandTest() { env.now = *platform::ParseRFC3339("2024-06-01T10:00:00Z"); }

  // Runs `zelk configure ...` or `zelk auth ...` (first word picks which).
  int run(const Args& words, bool json = false) {
    // Both writers are cleared on each call, so expectations only see the last invocation. input
    // is not reset here: its reads counter and any unread text carry over until a test assigns a
    // new ScriptedInput.
    out.clear();
    err.clear();
    // words must not be empty, because front() is read before anything else; everything after the
    // command word is what the command parses.
    Args rest(words.begin() + 1, words.end());
    int status = words.front() == "configure" ? runConfigure(rest, out, err, json, store, input)
                                              : runAuth(rest, out, err, json, store, input);
    // out and err are joined so one search covers both. The check runs on every call, success or
    // failure, so SecretsNeverReachAStream and ASecretFromInputIsNeverEchoed cover their paths
    // without checking each stream themselves.
    const std::string streams = out.str() + err.str();
    for (const char* secret : {kToken, kKey, kSession}) {
      EXPECT_EQ(streams.find(secret), std::string::npos) << "secret on a stream after " << ::testing::PrintToString(words);
    }
    // The status is returned unchecked; each caller decides whether 0, 1 or 2 is expected.
    return status;
  }

  // A missing store file reads as the empty string, so EXPECT_EQ(file(), "") after a batch of
  // refusals shows that no command created or wrote the store.
  std::string file() { return std::filesystem::exists(store.Path) ? ReadFileOrDie(store.Path) : std::string(); }

  // Runs each command with each input: a usage error with its message, and
  // the input never read.
  void expectRefusedUnread(const std::vector<std::pair<Args, std::string>>& cases,
                           const std::vector<std::string>& inputs) {
    // Every input gets a fresh ScriptedInput, so reads counts only this one invocation; a nonzero
    // count would mean the command used standard input before refusing.
    for (const auto& [args, message] : cases) {
      for (const std::string& text : inputs) {
        input = testing::ScriptedInput(text);
        EXPECT_EQ(run(args), 2) << ::testing::PrintToString(args);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), message);
        EXPECT_EQ(input.reads, 0) << ::testing::PrintToString(args);
      }
    }
  }

  // ASSERT_EQ inside a void helper only returns from the helper, so the calling test goes on; its
  // later store.Get checks are what report a failed save.
  void saveServiceUser(const std::string& name) {
    ASSERT_EQ(run({"auth", "service-user", "configure", "--name", name, "--account-id", "acct", "--access-key-id",
                   "AKID", "--secret-access-key", kKey}),
              0);
  }

  TempDir tmp;
  testing::FakeEnv env;  // the clock the store dates its records by
  // The store lives in a zelk subdirectory of the temporary directory; UnreadableStore creates
  // that directory itself before planting a file there.
  auth::Store store{tmp.file("zelk/credentials.json"), env};
  // Capture the commands' streams as strings; FailedWritesAndReadBack passes a failing writer for
  // out instead.
  StringWriter out, err;
  testing::ScriptedInput input;  // the standard input of the commands run
};

// Each way of asking for help prints the command's help text, kept in a
// golden file (tests/support/golden.h says how to rewrite one).
TEST_F(AuthCommandTest, Help) {
  // Several forms add trailing words or unknown flags after the help word, showing that these are
  // ignored rather than refused; a bare `auth` prints its help as well.
  const struct Case {
    Args args;
    const char* golden;
  } cases[] = {
      {{"configure", "-h"}, "configure_help.txt"},
      {{"configure", "help"}, "configure_help.txt"},
      {{"configure", "--help", "--bogus"}, "configure_help.txt"},
      {{"configure", "help", "extra"}, "configure_help.txt"},
      {{"auth"}, "auth_help.txt"},
      {{"auth", "-h"}, "auth_help.txt"},
      {{"auth", "help"}, "auth_help.txt"},
      {{"auth", "--help", "x"}, "auth_help.txt"},
  };
  // SCOPED_TRACE labels every failure with the words that were run, since one loop covers both
  // commands and both golden files.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(run(c.args), 0);
    testing::ExpectGolden(std::string("cli/internal/cli/testdata/") + c.golden, out.str());
    EXPECT_EQ(err.str(), "");
  }
  // Asking for help never creates the store.
  EXPECT_EQ(file(), "");
}

TEST_F(AuthCommandTest, ConfigureSavesAServiceUser) {
  // No --name, so the credential is saved as "default". The profile " local " is trimmed to local,
  // but the account id keeps its leading space: only some fields are trimmed.
  EXPECT_EQ(run({"configure", "--profile", " local ", "--account-id", " acct", "--access-key-id", "AKID",
                 "--secret-access-key", kKey, "--session-token", kSession}),
            0);
  // The text confirmation gives the kind, the name and the trimmed profile, and neither the key
  // nor the session token.
  EXPECT_EQ(out.str(), "Saved service-user credential \"default\" for profile local\n");
  EXPECT_EQ(err.str(), "");
  auto c = store.Get("default");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Kind, "service-user");
  EXPECT_EQ(c->Profile, "local");
  EXPECT_EQ(c->AccountID, " acct");
  EXPECT_EQ(c->SecretAccessKey, kKey);
  EXPECT_EQ(c->SessionToken, kSession);
  // NoConsoleAccess is stored true even though no flag asked for it.
  EXPECT_TRUE(c->NoConsoleAccess);

  // JSON: the public view; --kind service-user and a blank token are accepted.
  EXPECT_EQ(run({"configure", "--kind", "service-user", "--name", "ci", "--account-id", "a", "--access-key-id", "k",
                 "--secret-access-key", kKey, "--token", "   "},
                true),
            0);
  // Without --profile the credential lands in prod-intl. The JSON view shows has_secret instead of
  // the key, and the blank --token did not set off the human-kind refusal.
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"name\": \"ci\",\n"
            "  \"kind\": \"service-user\",\n"
            "  \"profile\": \"prod-intl\",\n"
            "  \"created_at\": \"2024-06-01T10:00:00Z\",\n"
            "  \"updated_at\": \"2024-06-01T10:00:00Z\",\n"
            "  \"account_id\": \"a\",\n"
            "  \"access_key_id\": \"k\",\n"
            "  \"no_console_access\": true,\n"
            "  \"has_secret\": true\n"
            "}\n");
}

TEST_F(AuthCommandTest, ConfigureFailures) {
  const Args full = {"--account-id", "a", "--access-key-id", "k", "--secret-access-key", kKey};
  // plus() starts from a complete set of service-user flags, so each case fails because of what it
  // adds, not because a required field is missing.
  auto plus = [&](Args extra) {
    Args a{"configure"};
    a.insert(a.end(), full.begin(), full.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  // The cases show the order of checks. An unknown profile is reported before a refused kind, and
  // human flags win over workload flags when both appear. --kind is trimmed (" Service-User " is
  // quoted as Service-User) but compared case-sensitively. A blank --name does not stop the kind
  // check.
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"configure"}, "zelk configure: account id is required for service-user credentials\n"},
      {{"configure", "--account-id", "a"},
       "zelk configure: access key id and secret access key are required for service-user credentials\n"},
      {{"configure", "extra"}, "zelk configure: unexpected argument \"extra\"\n"},
      {{"configure", "--name", "x", "help"}, "zelk configure: unexpected argument \"help\"\n"},
      {plus({"--token", kToken}), kRefuseHuman},
      {plus({"--bearer-token", kToken}), kRefuseHuman},
      {plus({"--context-id", "c"}), kRefuseHuman},
      {plus({"--subject-token-file", "f"}), kRefuseWorkload},
      {plus({"--subject-token", kToken}), kRefuseWorkload},
      {plus({"--audience", "x"}), kRefuseWorkload},
      {plus({"--token", "abc", "--audience", "x"}), kRefuseHuman},
      {plus({"--kind", "workload-identity"}), kRefuseWorkload},
      {plus({"--kind", "human-interactive", "--token", "abc"}), kRefuseHuman},
      {plus({"--kind", " Service-User "}), refusedKind("Service-User")},
      {plus({"--profile", "staging", "--token", "abc"}), "zelk configure: unknown profile \"staging\"\n"},
      {{"configure", "--name", " ", "--profile", "prod-intl", "--kind", "bogus"}, refusedKind("bogus")},
  };
  // Every refusal is status 2 with nothing on out and exactly the expected line on err.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), 2) << c.err;
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
  }
  // None of these invocations saved anything.
  EXPECT_EQ(file(), "");
}

TEST_F(AuthCommandTest, Modes) {
  // In the text form, each mode id is padded to one column, followed by its credential type.
  const std::string text =
      "human-interactive  keycloak-bearer-token\n"
      "service-user       morix-access-key\n"
      "workload-identity  external-oidc-subject-token\n";
  // Trailing words and unknown flags after modes are ignored, not refused.
  for (const Args& a : {Args{"auth", "modes"}, Args{"auth", "modes", "extra", "--x"}}) {
    EXPECT_EQ(run(a), 0);
    EXPECT_EQ(out.str(), text);
  }
  // In the JSON form, each profile's keys appear in alphabetical order, and only some profiles
  // carry invariants or exchange fields.
  EXPECT_EQ(run({"auth", "modes"}, true), 0);
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"auth_profiles\": [\n"
            "    {\n"
            "      \"credential\": \"keycloak-bearer-token\",\n"
            "      \"description\": \"Human operator token plus optional backend-issued session context.\",\n"
            "      \"id\": \"human-interactive\"\n"
            "    },\n"
            "    {\n"
            "      \"credential\": \"morix-access-key\",\n"
            "      \"description\": \"Account-owned API credential with no console access.\",\n"
            "      \"id\": \"service-user\",\n"
            "      \"invariants\": [\n"
            "        \"account-boundary-only\",\n"
            "        \"no-console-access\",\n"
            "        \"no-password-or-mfa-credentials\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"credential\": \"external-oidc-subject-token\",\n"
            "      \"exchange_endpoint\": \"POST /oauth2/token\",\n"
            "      \"id\": \"workload-identity\",\n"
            "      \"subject_token_audience\": \"morix-token-exchange\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST_F(AuthCommandTest, LoginSavesAHumanCredential) {
  // --context-id keeps its surrounding spaces, unlike --profile in ConfigureSavesAServiceUser.
  EXPECT_EQ(run({"auth", "login", "--name", "ops", "--token", kToken, "--context-id", " ctx "}), 0);
  EXPECT_EQ(out.str(), "Saved human-interactive credential \"ops\" for profile prod-intl\n");
  auto c = store.Get("ops");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->BearerToken, kToken);
  EXPECT_EQ(c->SessionContextID, " ctx ");

  // An empty --token falls back to --bearer-token.
  EXPECT_EQ(run({"auth", "login", "--token=", "--bearer-token", kToken, "--profile", "local"}, true), 0);
  // With no name the credential is "default". The JSON has has_bearer_token in place of the token
  // and no session_context_id, because none was given.
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"name\": \"default\",\n"
            "  \"kind\": \"human-interactive\",\n"
            "  \"profile\": \"local\",\n"
            "  \"created_at\": \"2024-06-01T10:00:00Z\",\n"
            "  \"updated_at\": \"2024-06-01T10:00:00Z\",\n"
            "  \"has_bearer_token\": true\n"
            "}\n");
  // The fallback really stored the --bearer-token value, not the empty --token.
  EXPECT_EQ(store.Get("default")->BearerToken, kToken);
}

TEST_F(AuthCommandTest, ServiceUserAndWorkloadConfigure) {
  // Unlike configure, auth service-user configure accepts flags of other kinds and then drops
  // them, as the empty BearerToken and Audience below show.
  EXPECT_EQ(run({"auth", "service-user", "configure", "--name", "su", "--account-id", "acct", "--access-key-id",
                 "AKID", "--secret-access-key", kKey, "--token", kToken, "--audience", "ignored"}),
            0);
  EXPECT_EQ(out.str(), "Saved service-user credential \"su\" for profile prod-intl\n");
  EXPECT_EQ(store.Get("su")->BearerToken, "");
  EXPECT_EQ(store.Get("su")->Audience, "");

  // The subject token file is stored as given, even a relative path, and the audience keeps its
  // spaces.
  EXPECT_EQ(run({"auth", "workload", "configure", "--name", "wl", "--subject-token-file", "rel/token.jwt",
                 "--audience", " aud ", "--profile", "localstack"}),
            0);
  EXPECT_EQ(out.str(), "Saved workload-identity credential \"wl\" for profile localstack\n");
  auto c = store.Get("wl");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->SubjectTokenFile, "rel/token.jwt");
  EXPECT_EQ(c->Audience, " aud ");
}

TEST_F(AuthCommandTest, SubcommandFailures) {
  // Subcommand names are case-sensitive, and the subcommand must be the first word. login treats
  // -h as an unexpected argument, but parses --help as a flag and then fails for lack of a token.
  // A blank --token does not fall back to --bearer-token, while an empty one does
  // (LoginSavesAHumanCredential). A bare --name takes the value true. status does not trim --name.
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"auth", "bogus"}, "zelk auth: unknown subcommand \"bogus\"\n"},
      {{"auth", "Login"}, "zelk auth: unknown subcommand \"Login\"\n"},
      {{"auth", "--json-ish"}, "zelk auth: unknown subcommand \"--json-ish\"\n"},
      {{"auth", "login", "-h"}, "zelk auth login: unexpected argument \"-h\"\n"},
      {{"auth", "login", "--help"}, "zelk auth login: bearer token is required for human-interactive credentials\n"},
      {{"auth", "login", "--token", "   ", "--bearer-token", "abc"},
       "zelk auth login: bearer token is required for human-interactive credentials\n"},
      {{"auth", "login", "--token", "t", "--profile", "Local"}, "zelk auth login: unknown profile \"Local\"\n"},
      {{"auth", "service-user"}, "zelk auth service-user: expected subcommand configure\n"},
      {{"auth", "service-user", "create"}, "zelk auth service-user: expected subcommand configure\n"},
      {{"auth", "service-user", "--name", "x", "configure"}, "zelk auth service-user: expected subcommand configure\n"},
      {{"auth", "service-user", "configure", "x"}, "zelk auth service-user configure: unexpected argument \"x\"\n"},
      {{"auth", "service-user", "configure", "--profile", "nope"},
       "zelk auth service-user configure: unknown profile \"nope\"\n"},
      {{"auth", "service-user", "configure", "--account-id", " "},
       "zelk auth service-user configure: account id is required for service-user credentials\n"},
      {{"auth", "workload"}, "zelk auth workload: expected subcommand configure\n"},
      {{"auth", "workload", "Configure"}, "zelk auth workload: expected subcommand configure\n"},
      {{"auth", "workload", "configure", "-"}, "zelk auth workload configure: unexpected argument \"-\"\n"},
      {{"auth", "workload", "configure", "--profile", "x"}, "zelk auth workload configure: unknown profile \"x\"\n"},
      {{"auth", "workload", "configure"},
       "zelk auth workload configure: subject token file is required for workload-identity credentials\n"},
      {{"auth", "workload", "configure", "--subject-token-file", "f"},
       "zelk auth workload configure: audience is required for workload-identity credentials\n"},
      {{"auth", "status", "x"}, "zelk auth status: unexpected argument \"x\"\n"},
      {{"auth", "status", "--name", "ci"}, "zelk auth status: credential \"ci\" not found\n"},
      {{"auth", "status", "--name"}, "zelk auth status: credential \"true\" not found\n"},
      {{"auth", "status", "--name", " default"}, "zelk auth status: credential \" default\" not found\n"},
      {{"auth", "logout", "x"}, "zelk auth logout: unexpected argument \"x\"\n"},
  };
  // Each is a usage error with status 2, including a credential name that is not found, and none
  // of them wrote the store.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), 2) << c.err;
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
  }
  EXPECT_EQ(file(), "");
}

TEST_F(AuthCommandTest, StatusListAndSingle) {
  // Empty store: nothing in text, an empty list in JSON.
  EXPECT_EQ(run({"auth", "status"}), 0);
  // An empty store prints nothing at all in text, not even a header.
  EXPECT_EQ(out.str() + err.str(), "");
  // An empty --name= is treated as no name: the whole list comes back, here an empty JSON array.
  EXPECT_EQ(run({"auth", "status", "--name="}, true), 0);
  EXPECT_EQ(out.str(), "{\n  \"credentials\": []\n}\n");

  // The long name is wider than the name column used below.
  saveServiceUser("zeta-service-user-long-name");
  ASSERT_EQ(run({"auth", "login", "--name", "ops", "--token", kToken, "--context-id", "ctx"}), 0);
  // Moving the clock forward gives Wl timestamps that differ from the two earlier saves.
  env.now = *platform::ParseRFC3339("2024-06-01T11:00:00Z");
  ASSERT_EQ(run({"auth", "workload", "configure", "--name", "Wl", "--subject-token-file", "/f", "--audience", "a&b",
                 "--profile", "local"}),
            0);

  EXPECT_EQ(run({"auth", "status"}), 0);
  // The name column is 17 characters wide ("Wl" plus 15 spaces) and the kind column 19. A name
  // longer than its column is followed by a single space, so that row is pushed out of line.
  EXPECT_EQ(out.str(),
            "Wl               workload-identity  local\n"
            "ops              human-interactive  prod-intl\n"
            "zeta-service-user-long-name service-user       prod-intl\n");

  EXPECT_EQ(run({"auth", "status"}, true), 0);
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"credentials\": [\n"
            "    {\n"
            "      \"name\": \"Wl\",\n"
            "      \"kind\": \"workload-identity\",\n"
            "      \"profile\": \"local\",\n"
            "      \"created_at\": \"2024-06-01T11:00:00Z\",\n"
            "      \"updated_at\": \"2024-06-01T11:00:00Z\",\n"
            "      \"subject_token_file\": \"/f\",\n"
            "      \"audience\": \"a\\u0026b\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"ops\",\n"
            "      \"kind\": \"human-interactive\",\n"
            "      \"profile\": \"prod-intl\",\n"
            "      \"created_at\": \"2024-06-01T10:00:00Z\",\n"
            "      \"updated_at\": \"2024-06-01T10:00:00Z\",\n"
            "      \"session_context_id\": \"ctx\",\n"
            "      \"has_bearer_token\": true\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"zeta-service-user-long-name\",\n"
            "      \"kind\": \"service-user\",\n"
            "      \"profile\": \"prod-intl\",\n"
            "      \"created_at\": \"2024-06-01T10:00:00Z\",\n"
            "      \"updated_at\": \"2024-06-01T10:00:00Z\",\n"
            "      \"account_id\": \"acct\",\n"
            "      \"access_key_id\": \"AKID\",\n"
            "      \"no_console_access\": true,\n"
            "      \"has_secret\": true\n"
            "    }\n"
            "  ]\n"
            "}\n");

  // The single-credential text view always prints has_bearer_token and has_secret, even when
  // false, and leaves out the timestamps.
  EXPECT_EQ(run({"auth", "status", "--name", "zeta-service-user-long-name"}), 0);
  EXPECT_EQ(out.str(),
            "name: zeta-service-user-long-name\n"
            "kind: service-user\n"
            "profile: prod-intl\n"
            "account_id: acct\n"
            "access_key_id: AKID\n"
            "no_console_access: true\n"
            "has_bearer_token: false\n"
            "has_secret: true\n");
  EXPECT_EQ(run({"auth", "status", "--name", "ops"}), 0);
  EXPECT_EQ(out.str(),
            "name: ops\n"
            "kind: human-interactive\n"
            "profile: prod-intl\n"
            "session_context_id: ctx\n"
            "has_bearer_token: true\n"
            "has_secret: false\n");
  EXPECT_EQ(run({"auth", "status", "--name", "Wl"}), 0);
  EXPECT_EQ(out.str(),
            "name: Wl\n"
            "kind: workload-identity\n"
            "profile: local\n"
            "subject_token_file: /f\n"
            "audience: a&b\n"
            "has_bearer_token: false\n"
            "has_secret: false\n");
  // The single JSON view matches the credential's list entry and, like it, leaves out has_ flags
  // that are false.
  EXPECT_EQ(run({"auth", "status", "--name", "ops"}, true), 0);
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"name\": \"ops\",\n"
            "  \"kind\": \"human-interactive\",\n"
            "  \"profile\": \"prod-intl\",\n"
            "  \"created_at\": \"2024-06-01T10:00:00Z\",\n"
            "  \"updated_at\": \"2024-06-01T10:00:00Z\",\n"
            "  \"session_context_id\": \"ctx\",\n"
            "  \"has_bearer_token\": true\n"
            "}\n");
}

TEST_F(AuthCommandTest, Logout) {
  ASSERT_EQ(run({"auth", "login", "--token", kToken}), 0);
  ASSERT_EQ(run({"auth", "login", "--name", "ci", "--token", kToken}), 0);
  // logout trims --name, so " ci " removes ci, unlike status --name.
  EXPECT_EQ(run({"auth", "logout", "--name", " ci "}), 0);
  EXPECT_EQ(out.str(), "Logged out credential \"ci\"\n");
  // Logging out a credential that is not there still succeeds with status 0 and says so.
  EXPECT_EQ(run({"auth", "logout", "--name", "ci"}), 0);
  EXPECT_EQ(out.str(), "Credential \"ci\" was not configured\n");
  EXPECT_EQ(run({"auth", "logout", "--name", "ci"}, true), 0);
  EXPECT_EQ(out.str(), "{\n  \"deleted\": false,\n  \"name\": \"ci\"\n}\n");
  // Without --name, logout removes "default", the credential saved by the first login.
  EXPECT_EQ(run({"auth", "logout"}, true), 0);
  EXPECT_EQ(out.str(), "{\n  \"deleted\": true,\n  \"name\": \"default\"\n}\n");
  // After the last logout the file stays, holding a versioned empty list; it is not removed.
  EXPECT_EQ(file(), "{\n  \"version\": 1,\n  \"credentials\": []\n}\n");
  EXPECT_EQ(err.str(), "");
}

TEST_F(AuthCommandTest, UnreadableStore) {
  std::filesystem::create_directories(tmp.file("zelk"));
  // A truncated JSON array. The parse error's column 18 is one past the 17 characters written.
  WriteFileOrDie(store.Path, "{\"credentials\": [");
  // The store error is the same for every command, with each command's own prefix. Listing status
  // and a bare logout exit 1, while status --name and every save exit 2.
  const std::string why = "credential file " + store.Path +
                          ": invalid JSON: incomplete JSON at line 1, column 18 (expected a value or ']')\n";
  struct Case {
    Args args;
    int status;
    std::string err;
  } cases[] = {
      {{"auth", "status"}, 1, "zelk auth status: " + why},
      {{"auth", "status", "--name", "x"}, 2, "zelk auth status: " + why},
      {{"auth", "logout"}, 1, "zelk auth logout: " + why},
      {{"auth", "login", "--token", kToken}, 2, "zelk auth login: " + why},
      {{"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", kKey}, 2,
       "zelk configure: " + why},
      {{"auth", "service-user", "configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", kKey},
       2, "zelk auth service-user configure: " + why},
      {{"auth", "workload", "configure", "--subject-token-file", "f", "--audience", "a"}, 2,
       "zelk auth workload configure: " + why},
  };
  for (const auto& c : cases) {
    // Text and JSON modes fail the same way, with nothing on out.
    for (bool json : {false, true}) {
      EXPECT_EQ(run(c.args, json), c.status) << c.err;
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), c.err);
    }
  }
  // No command rewrote or repaired the unreadable file.
  EXPECT_EQ(file(), "{\"credentials\": [");
}

TEST_F(AuthCommandTest, FailedWritesAndReadBack) {
  // A service-user "default" is saved first, so status --name default has something to print.
  saveServiceUser("default");
  platform::FailingWriter bad;
  // out is the failing writer, while err is still the fixture's StringWriter, so any error message
  // can be checked.
  auto runBad = [&](const Args& rest, bool json) { return runAuth(rest, bad, err, json, store); };
  // In JSON mode a failed write still gives status 1 but leaves err empty, as the check below
  // confirms.
  EXPECT_EQ(runBad({"status"}, true), 1);
  EXPECT_EQ(runBad({"status", "--name", "default"}, true), 1);
  EXPECT_EQ(runBad({"modes"}, true), 1);
  EXPECT_EQ(runBad({"logout", "--name", "absent"}, true), 1);
  // login overwrites the service-user default with a human credential before its view fails to
  // write, which the next line confirms.
  EXPECT_EQ(runBad({"login", "--token", kToken}, true), 1);  // saved, but the view cannot be written
  EXPECT_EQ(store.Get("default")->BearerToken, kToken);
  // The JSON writer fails silently.
  EXPECT_EQ(err.str(), "");

  // A text result that cannot be written: status 1 and one line that says so.
  struct Case {
    Args rest;
    std::string path;
  } cases[] = {
      {{"status"}, "zelk auth status"},
      {{"status", "--name", "default"}, "zelk auth status"},
      {{"modes"}, "zelk auth modes"},
      {{"logout", "--name", "absent"}, "zelk auth logout"},
      {{"login", "--name", "h", "--token", kToken}, "zelk auth login"},
      {{"service-user", "configure", "--name", "s", "--account-id", "a", "--access-key-id", "k",
        "--secret-access-key", kKey},
       "zelk auth service-user configure"},
      {{"workload", "configure", "--name", "w", "--subject-token-file", "f", "--audience", "a"},
       "zelk auth workload configure"},
      {{"logout", "--name", "h"}, "zelk auth logout"},
  };
  // In text mode every failed write gives status 1 and exactly one error line naming the command
  // path.
  for (const auto& c : cases) {
    err.clear();
    EXPECT_EQ(runBad(c.rest, false), 1) << c.path;
    EXPECT_EQ(err.str(), c.path + ": write output: write failed\n");
  }
  err.clear();
  // configure reports a failed write the same way as the auth subcommands.
  EXPECT_EQ(runConfigure({"--name", "c", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", kKey},
                         bad, err, false, store),
            1);
  EXPECT_EQ(err.str(), "zelk configure: write output: write failed\n");
  // The saves themselves went through, and the logout too.
  EXPECT_TRUE(store.Get("s").ok());
  EXPECT_TRUE(store.Get("c").ok());
  EXPECT_FALSE(store.Get("h").ok());

  // A credential that cannot be read back: status 1 and nothing written.
  StringWriter o;
  err.clear();
  // Looks the name up before writing anything; for a missing name it returns 1 in both formats and
  // leaves both streams untouched.
  EXPECT_EQ(writeCredentialSaved(o, err, "zelk auth login", false, store, "absent"), 1);
  EXPECT_EQ(writeCredentialSaved(o, err, "zelk auth login", true, store, "absent"), 1);
  EXPECT_EQ(o.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST_F(AuthCommandTest, SecretsNeverReachAStream) {
  // run() checks every stream of every invocation; this walks the paths
  // that handle secrets, success and failure, text and JSON.
  const Args all = {"--name", "s", "--token", kToken, "--bearer-token", kToken, "--secret-access-key", kKey,
                    "--session-token", kSession, "--account-id", "a", "--access-key-id", "k",
                    "--subject-token", kToken, "--subject-token-file", "f", "--audience", "aud"};
  auto with = [&](Args head) {
    head.insert(head.end(), all.begin(), all.end());
    return head;
  };
  for (bool json : {false, true}) {
    run(with({"configure"}), json);
    run(with({"configure", "--kind", "service-user"}), json);
    run({"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", kKey, "--session-token",
         kSession},
        json);
    run(with({"auth", "login"}), json);
    run(with({"auth", "service-user", "configure"}), json);
    run(with({"auth", "workload", "configure"}), json);
    run({"auth", "login", "--name", "h", "--token", kToken, "--context-id", "c"}, json);
    run({"auth", "status"}, json);
    // Reads back each name that may have been saved, in both the single text and JSON views.
    for (const char* n : {"s", "default", "h"}) run({"auth", "status", "--name", n}, json);
    // Refused for its profile after the token has been parsed.
    run({"auth", "login", "--token", kToken, "--profile", "bad"}, json);
    // Refused for a missing account id while carrying a key and a session token.
    run({"auth", "service-user", "configure", "--secret-access-key", kKey, "--session-token", kSession}, json);
    run({"auth", "logout", "--name", "s"}, json);
  }
  // The secrets did reach the file, so their absence from the streams is not just because nothing
  // was saved.
  EXPECT_NE(file().find(kKey), std::string::npos);
  EXPECT_NE(file().find(kSession), std::string::npos);
  EXPECT_NE(file().find(kToken), std::string::npos);
}

// The commands that can take their secret from standard input, with the
// field it lands in.
struct SecretCommand {
  Args args;  // the secret flag is last, its value "-"
  // A pointer to the member the secret lands in, so one check, (*saved).*field, serves both
  // BearerToken and SecretAccessKey.
  std::string auth::Credential::*field;
  // The secret constant that the scripted input supplies for this command.
  const char* secret;
};

std::vector<SecretCommand> secretCommands() {
  // Every entry saves under the default name, which the tests read back.
  // AnInputLineOverTheLimitIsRefused pairs its paths array with these entries by index, so the
  // order matters.
  return {
      {{"auth", "login", "--profile", "local", "--token", "-"}, &auth::Credential::BearerToken, kToken},
      {{"auth", "login", "--token=-"}, &auth::Credential::BearerToken, kToken},
      {{"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "-"},
       &auth::Credential::SecretAccessKey, kKey},
      {{"auth", "service-user", "configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "-"},
       &auth::Credential::SecretAccessKey, kKey},
  };
}

// The same words with the secret flag's value replaced.
Args withValue(Args args, const std::string& value) {
  // A reference into the copied args, so the assignments below edit the copy that is returned.
  std::string& last = args.back();
  // The --token=- form holds flag and value in one word, so only the part after = is replaced; for
  // example, value "" turns it into "--token=".
  if (last == "--token=-") {
    last = "--token=" + value;
  } else {
    last = value;
  }
  return args;
}

TEST_F(AuthCommandTest, ASecretIsReadFromStandardInputForTheValueDash) {
  for (const SecretCommand& c : secretCommands()) {
    // Each secret is fed through several line endings and with surrounding whitespace.
    const std::string secret = c.secret;
    struct Input {
      std::string text, stored;
    } inputs[] = {
        {secret + "\n", secret},
        {secret, secret},                                // no line feed at the end
        {secret + "\r\nsecond line\n", secret},          // the first line only, without its CR LF
        {"  " + secret + "\t\n", "  " + secret + "\t"},  // as if typed: not trimmed
    };
    // Each input is a fresh ScriptedInput, and each save overwrites default, so the stored value
    // always comes from this input.
    for (const Input& in : inputs) {
      input = testing::ScriptedInput(in.text);
      ASSERT_EQ(run(c.args), 0) << ::testing::PrintToString(c.args) << err.str();
      // Exactly one read per run, however much text is left after the first line.
      EXPECT_EQ(input.reads, 1);
      EXPECT_EQ(err.str(), "");
      // Only the confirmation's prefix is checked, since its wording differs between login and the
      // service-user commands.
      EXPECT_NE(out.str().find("Saved "), std::string::npos);
      auto saved = store.Get("default");
      ASSERT_TRUE(saved.ok());
      // The stored value is the first line without its line ending, whitespace kept.
      EXPECT_EQ((*saved).*c.field, in.stored);
    }
  }
}

TEST_F(AuthCommandTest, AnEmptyInputIsAnEmptyValue) {
  for (const SecretCommand& c : secretCommands()) {
    // Each of these inputs yields an empty first line: nothing at all, a bare LF, a CR LF, and an
    // empty line before a non-empty one.
    for (const char* text : {"", "\n", "\r\n", "\nsecond line\n"}) {
      input = testing::ScriptedInput(text);
      const int status = run(c.args);
      const std::string fromInput = out.str() + err.str();
      // The run with the literal empty value gets an empty input, so any difference in output
      // could only come from reading.
      input = testing::ScriptedInput();
      // An empty line from input behaves exactly like an empty literal value: same status and the
      // same bytes on out and err.
      EXPECT_EQ(run(withValue(c.args, "")), status);
      EXPECT_EQ(out.str() + err.str(), fromInput);
      // All of them are refused as missing a required secret.
      EXPECT_EQ(status, 2);
    }
  }
  // Nothing was saved by any of the empty-value runs.
  EXPECT_EQ(file(), "");

  input = testing::ScriptedInput("\n");
  EXPECT_EQ(run({"auth", "login", "--token", "-"}), 2);
  EXPECT_EQ(err.str(), "zelk auth login: bearer token is required for human-interactive credentials\n");
  input = testing::ScriptedInput("");
  EXPECT_EQ(run({"auth", "service-user", "configure", "--account-id", "a", "--access-key-id", "k",
                 "--secret-access-key", "-"}),
            2);
  EXPECT_EQ(err.str(),
            "zelk auth service-user configure: access key id and secret access key are required for service-user "
            "credentials\n");
  // An empty --token gives way to --bearer-token, whichever way it is empty.
  input = testing::ScriptedInput("\n");
  // The fallback is the same as with "--token=" in LoginSavesAHumanCredential: --bearer-token
  // supplies the stored token.
  EXPECT_EQ(run({"auth", "login", "--token", "-", "--bearer-token", kToken}), 0);
  EXPECT_EQ(store.Get("default")->BearerToken, kToken);
}

TEST_F(AuthCommandTest, AnInputLineOverTheLimitIsRefused) {
  // One message prefix per secretCommands() entry, in the same order.
  const std::string paths[] = {"zelk auth login", "zelk auth login", "zelk configure",
                               "zelk auth service-user configure"};
  const auto commands = secretCommands();
  for (size_t i = 0; i < commands.size(); ++i) {
    // The flag named in the error comes from the member the command stores into.
    const std::string flag = commands[i].field == &auth::Credential::BearerToken ? "token" : "secret-access-key";
    // One character over the limit, without and with a line feed, and far over it; adding the line
    // feed does not bring the line back under the limit.
    for (const std::string& text : {std::string(kSecretInputLimit + 1, 'x'), std::string(kSecretInputLimit + 1, 'x') +
                                                                                 "\n",
                                    std::string(kSecretInputLimit + 5000, 'x')}) {
      input = testing::ScriptedInput(text);
      EXPECT_EQ(run(commands[i].args), 2);
      EXPECT_EQ(out.str(), "");
      // The refusal names the command path and the flag, and nothing is printed on out.
      EXPECT_EQ(err.str(), paths[i] + ": read --" + flag + " from standard input: larger than the 64 KiB limit\n");
    }
  }
  // None of the oversized lines was saved.
  EXPECT_EQ(file(), "");

  // A line of exactly the limit is taken, and so is one whose later lines
  // are long.
  input = testing::ScriptedInput(std::string(kSecretInputLimit, 't') + "\r\n");
  // A line of exactly kSecretInputLimit characters followed by CR LF is accepted, so the line
  // ending is not counted toward the limit.
  ASSERT_EQ(run({"auth", "login", "--token", "-"}), 0);
  EXPECT_EQ(store.Get("default")->BearerToken, std::string(kSecretInputLimit, 't'));
  // Only the first line is limited; a second line twice the limit is never looked at.
  input = testing::ScriptedInput(std::string(kToken) + "\n" + std::string(kSecretInputLimit * 2, 'x'));
  ASSERT_EQ(run({"auth", "login", "--token", "-"}), 0);
  EXPECT_EQ(store.Get("default")->BearerToken, kToken);
}

TEST_F(AuthCommandTest, ConfigureRefusesTheValueDashOfTheFlagsItNeverStores) {
  // "-" is not blank: the flags of other kinds refuse the command with it as
  // with any other value, whatever the input holds, and nothing is read.
  expectRefusedUnread(
      {
          {{"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "s", "--token", "-"},
           kRefuseHuman},
          {{"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "-", "--token", "-"},
           kRefuseHuman},
          {{"configure", "--token=-", "--secret-access-key=-"}, kRefuseHuman},
          {{"configure", "--bearer-token", "-", "--account-id", "a", "--access-key-id", "k", "--secret-access-key",
            "s"},
           kRefuseHuman},
          {{"configure", "--context-id", "-", "--subject-token", "-"}, kRefuseHuman},
          {{"configure", "--subject-token", "-", "--account-id", "a", "--access-key-id", "k", "--secret-access-key",
            "-"},
           kRefuseWorkload},
          {{"configure", "--audience", "-", "--secret-access-key", "-"}, kRefuseWorkload},
      },
      {"", "\n", "\r\n", std::string(kToken) + "\n", std::string(kSecretInputLimit * 2, 'x')});
  // None of the refused commands wrote the store.
  EXPECT_EQ(file(), "");
}

TEST_F(AuthCommandTest, TheInputIsReadAfterTheChecksThatComeBeforeTheSecret) {
  // Every check that does not depend on the secret is made first: the words,
  // the profile, configure's kinds and the credential's required fields
  // that come before the secret's; the input is then never read.
  expectRefusedUnread(
      {
          {{"auth", "login", "--profile", "staging", "--token", "-"},
           "zelk auth login: unknown profile \"staging\"\n"},
          {{"auth", "login", "--token", "-", "--profile", "prod-intl", "extra"},
           "zelk auth login: unexpected argument \"extra\"\n"},
          {{"configure", "--profile", "staging", "--secret-access-key", "-"},
           "zelk configure: unknown profile \"staging\"\n"},
          {{"configure", "--kind", "human-interactive", "--secret-access-key", "-"}, kRefuseHuman},
          {{"configure", "--subject-token-file", "f", "--secret-access-key", "-"}, kRefuseWorkload},
          {{"configure", "--secret-access-key", "-"},
           "zelk configure: account id is required for service-user credentials\n"},
          {{"configure", "--account-id", " ", "--access-key-id", "k", "--secret-access-key", "-"},
           "zelk configure: account id is required for service-user credentials\n"},
          {{"auth", "service-user", "configure", "--profile", "staging", "--secret-access-key", "-"},
           "zelk auth service-user configure: unknown profile \"staging\"\n"},
          {{"auth", "service-user", "configure", "--secret-access-key", "-"},
           "zelk auth service-user configure: account id is required for service-user credentials\n"},
          // A missing access key id fails the step the secret shares, whatever
          // the secret.
          {{"auth", "service-user", "configure", "--account-id", "a", "--secret-access-key", "-"},
           "zelk auth service-user configure: access key id and secret access key are required for service-user "
           "credentials\n"},
      },
      {std::string(kKey) + "\n", std::string(kSecretInputLimit * 2, 'x')});
  // None of them saved anything either.
  EXPECT_EQ(file(), "");

  // Where the secret decides, it is read: a blank one fails its own step.
  input = testing::ScriptedInput(" \n");
  EXPECT_EQ(run({"auth", "service-user", "configure", "--account-id", "a", "--access-key-id", "k",
                 "--secret-access-key", "-"}),
            2);
  // The blank secret was read once, then refused by the same check a missing access key id fails.
  EXPECT_EQ(input.reads, 1);
  EXPECT_EQ(err.str(),
            "zelk auth service-user configure: access key id and secret access key are required for service-user "
            "credentials\n");
  // An oversized input is read and then refused with the read error, before the credential is
  // saved.
  input = testing::ScriptedInput(std::string(kSecretInputLimit * 2, 'x'));
  EXPECT_EQ(run({"auth", "login", "--name", "ops", "--token", "-"}), 2);
  EXPECT_EQ(input.reads, 1);
  EXPECT_EQ(err.str(), "zelk auth login: read --token from standard input: larger than the 64 KiB limit\n");
  // Neither read-then-refuse case left a store file.
  EXPECT_EQ(file(), "");
}

TEST_F(AuthCommandTest, OnlyStoredValuesMustBeValidUtf8) {
  // The byte 0xff never appears in valid UTF-8, so any UTF-8 check on this value fails.
  const std::string bad = "n\xff";
  // out is compared as well, because logout of a name that is not there succeeds and prints the
  // name, invalid bytes included.
  struct Case {
    Args args;
    int status;
    std::string out, err;
  } cases[] = {
      // Values that are neither stored nor sent keep what their checks say.
      {{"auth", "logout", "--name", bad}, 0, "Credential " + Quote(bad) + " was not configured\n", ""},
      {{"auth", "status", "--name", bad}, 2, "", "zelk auth status: credential " + Quote(bad) + " not found\n"},
      {{"configure", "--kind", bad}, 2, "", refusedKind(bad)},
      {{"configure", "--token", bad}, 2, "", kRefuseHuman},
      {{"configure", "--context-id", bad}, 2, "", kRefuseHuman},
      {{"configure", "--audience", bad}, 2, "", kRefuseWorkload},
      {{"configure", "--subject-token-file", bad}, 2, "", kRefuseWorkload},
      {{"configure", "--profile", bad}, 2, "", "zelk configure: unknown profile " + Quote(bad) + "\n"},
      {{"auth", "login", "--profile", bad, "--token", "t"}, 2, "",
       "zelk auth login: unknown profile " + Quote(bad) + "\n"},
      {{"auth", "workload", "configure", "--profile", bad}, 2, "",
       "zelk auth workload configure: unknown profile " + Quote(bad) + "\n"},
      // A stored value is refused after the checks that come before.
      {{"configure", "--name", bad, "--profile", "staging"}, 2, "", "zelk configure: unknown profile \"staging\"\n"},
      {{"configure", "--name", bad, "--token", "t"}, 2, "", kRefuseHuman},
      {{"configure", "--account-id", bad}, 2, "",
       "zelk configure: access key id and secret access key are required for service-user credentials\n"},
      {{"auth", "login", "--name", bad}, 2, "",
       "zelk auth login: bearer token is required for human-interactive credentials\n"},
      {{"auth", "workload", "configure", "--audience", bad}, 2, "",
       "zelk auth workload configure: subject token file is required for workload-identity credentials\n"},
      {{"auth", "login", "--name", bad, "--token", "t"}, 2, "", "zelk auth login: --name is not valid UTF-8\n"},
      {{"auth", "login", "--token", "t", "--context-id", bad}, 2, "",
       "zelk auth login: --context-id is not valid UTF-8\n"},
      {{"auth", "login", "--bearer-token", bad}, 2, "", "zelk auth login: --bearer-token is not valid UTF-8\n"},
      {{"configure", "--account-id", "a", "--access-key-id", bad, "--secret-access-key", "s"}, 2, "",
       "zelk configure: --access-key-id is not valid UTF-8\n"},
      {{"auth", "workload", "configure", "--subject-token-file", "f", "--audience", bad}, 2, "",
       "zelk auth workload configure: --audience is not valid UTF-8\n"},
  };
  // Each case is compared on status, out and err, labelled with its words.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.str(), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(err.str(), c.err) << ::testing::PrintToString(c.args);
  }
  // No case reached the store, not even the logout that succeeded.
  EXPECT_EQ(file(), "");

  // A flag that is not stored is not looked at: --bearer-token gives way to
  // --token.
  ASSERT_EQ(run({"auth", "login", "--token", "t", "--bearer-token", bad}), 0) << err.str();
  // The invalid --bearer-token was never checked, because --token supplied the value.
  EXPECT_EQ(store.Get("default")->BearerToken, "t");
}

TEST_F(AuthCommandTest, OnlyTheValueDashReadsStandardInput) {
  // Only the exact value "-" of a secret flag reads input. "-x" and " -" are stored as given. A
  // value of "--" makes the flag bare with the value true, and the "--" is dropped.
  // --bearer-token, --context-id, --session-token, --account-id and --access-key-id all store "-"
  // literally.
  struct Case {
    Args args;
    std::string auth::Credential::*field;
    std::string stored;
  } cases[] = {
      {{"auth", "login", "--token", "-x"}, &auth::Credential::BearerToken, "-x"},
      {{"auth", "login", "--token", " -"}, &auth::Credential::BearerToken, " -"},
      {{"auth", "login", "--token", "--"}, &auth::Credential::BearerToken, "true"},  // a bare flag; "--" dropped
      {{"auth", "login", "--bearer-token", "-"}, &auth::Credential::BearerToken, "-"},
      {{"auth", "login", "--token", "t", "--context-id", "-"}, &auth::Credential::SessionContextID, "-"},
      {{"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "-k"},
       &auth::Credential::SecretAccessKey, "-k"},
      {{"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "--"},
       &auth::Credential::SecretAccessKey, "true"},
      {{"configure", "--account-id", "-", "--access-key-id", "k", "--secret-access-key", "s", "--session-token", "-"},
       &auth::Credential::SessionToken, "-"},
      {{"auth", "service-user", "configure", "--account-id", "a", "--access-key-id", "-", "--secret-access-key",
        "s-"},
       &auth::Credential::AccessKeyID, "-"},
  };
  for (const auto& c : cases) {
    // The input holds text that would show up in the store if any of these commands read it.
    input = testing::ScriptedInput("from-input\n");
    ASSERT_EQ(run(c.args), 0) << ::testing::PrintToString(c.args) << err.str();
    // No case touched standard input.
    EXPECT_EQ(input.reads, 0) << ::testing::PrintToString(c.args);
    // value() reads the saved default credential, and the member pointer picks the field this case
    // set.
    EXPECT_EQ(store.Get("default").value().*c.field, c.stored);
  }
}

TEST_F(AuthCommandTest, ASecretFromInputIsNeverEchoed) {
  // read tells whether the command gets as far as reading input before it refuses.
  struct Case {
    Args args;
    std::string text, err;
    bool read;
  } cases[] = {
      {{"auth", "login", "--token", "-"}, std::string(kToken) + "\xff\n",
       "zelk auth login: --token is not valid UTF-8\n", true},
      {{"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "-"},
       std::string("\xc3") + kKey, "zelk configure: --secret-access-key is not valid UTF-8\n", true},
      {{"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "s", "--token", "-"},
       std::string(kToken) + "\n", kRefuseHuman, false},
      {{"auth", "login", "--profile", "staging", "--token", "-"}, std::string(kToken) + "\n",
       "zelk auth login: unknown profile \"staging\"\n", false},
      {{"auth", "service-user", "configure", "--secret-access-key", "-"}, std::string(kKey) + "\n",
       "zelk auth service-user configure: account id is required for service-user credentials\n", false},
      // Words are checked before anything is read.
      {{"auth", "login", "stray", "--token", "-"}, std::string(kToken) + "\n",
       "zelk auth login: unexpected argument \"stray\"\n", false},
  };
  // The input is set once per case and shared by the text and JSON runs, so a case that reads
  // counts two reads.
  for (const auto& c : cases) {
    input = testing::ScriptedInput(c.text);
    for (bool json : {false, true}) {
      EXPECT_EQ(run(c.args, json), 2);  // run checks that no secret reached a stream
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), c.err);
    }
    // Cases refused before the secret never read input at all.
    EXPECT_EQ(input.reads, c.read ? 2 : 0);
  }
  // No refused case saved anything.
  EXPECT_EQ(file(), "");

  // A successful save shows the secret's presence only.
  input = testing::ScriptedInput(std::string(kToken) + "\n");
  ASSERT_EQ(run({"auth", "login", "--token", "-"}, true), 0);
  // The JSON confirmation shows only that a bearer token is present; run() has already checked the
  // token itself is absent.
  EXPECT_NE(out.str().find("\"has_bearer_token\": true"), std::string::npos);
}

TEST_F(AuthCommandTest, AnInputThatCannotBeReadIsReported) {
  // fails makes each read of the scripted input fail.
  input.fails = true;
  EXPECT_EQ(run({"auth", "login", "--token", "-"}), 2);
  EXPECT_EQ(out.str(), "");
  // The read error names the flag it was reading for and gives status 2 with nothing on out.
  EXPECT_EQ(err.str(), "zelk auth login: read --token from standard input: input/output error\n");
  EXPECT_EQ(run({"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "-"}), 2);
  EXPECT_EQ(err.str(), "zelk configure: read --secret-access-key from standard input: input/output error\n");
  // A failed read saves nothing.
  EXPECT_EQ(file(), "");
}

}  // namespace
}  // namespace zelk::cli
