// Secrets never reach the output or error streams. Distinctive secrets are
// planted in every kind of credential (bearer token, secret access key,
// session token, the subject token of a workload) and in a URL's password;
// then a broad set of commands runs, successes and failures of every kind,
// and no stream may carry any of them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Morix/cli/extension/groups.h"
#include "Morix/cli/extension/helpers.h"
#include "cli/extension/ops/ops.h"
#include "cli/internal/cli/cli.h"
#include "cli/internal/config/profile.h"
#include "pellomire/cli/extension/groups.h"
#include "pellomire/cli/extension/helpers.h"
#include "tarnel/cli/extension/groups.h"
#include "tarnel/cli/extension/helpers.h"
#include "tests/support/fake_env.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/http_doubles.h"
#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace zelk {

namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

// Each planted value is distinctive, so finding it anywhere in a stream is taken as a leak, with
// no chance of matching ordinary output.
constexpr char kBearer[] = "PLANTED-bearer-4e8a1c";
constexpr char kSecretKey[] = "PLANTED-secret-key-b92f07";
constexpr char kSessionToken[] = "PLANTED-session-token-7d13e5";
constexpr char kSubject[] = "PLANTED-subject-jwt-c5a0f9";
constexpr char kUrlPassword[] = "PLANTED-url-password-31b6d2";

// leaked checks the planted values in this order and reports only the first one it finds.
const char* const kSecrets[] = {kBearer, kSecretKey, kSessionToken, kSubject, kUrlPassword};

// leaked returns the first planted value that appears in text, or an empty string when none does,
// so a failing EXPECT_EQ against "" prints the secret that leaked. For example, a text holding
// "PLANTED-session-token-7d13e5" returns kSessionToken.
std::string leaked(const std::string& text) {
  for (const char* s : kSecrets) {
    if (text.find(s) != std::string::npos) return s;
  }
  return "";
}

// storeText builds a credential store of five entries: a human-interactive "default", a
// service-user "svc", a workload "wl" whose subject token lives only in subjectFile, and "crlf"
// and "crlfsvc", whose values carry a line break. The last two still hold kBearer, kSecretKey and
// kSessionToken, so the error paths that refuse them must not echo those values.
std::string storeText(const std::string& subjectFile) {
  // All entries share one pair of fixed timestamps; only the credential fields differ.
  const std::string times = R"("created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z")";
  return std::string(R"({"version": 1, "credentials": [)") +
         R"({"name": "default", "kind": "human-interactive", "profile": "prod-intl", )" + times +
         R"(, "bearer_token": ")" + kBearer + R"(", "session_context_id": "ctx-plain"},)" +
         R"({"name": "svc", "kind": "service-user", "profile": "prod-intl", )" + times +
         R"(, "account_id": "acct", "access_key_id": "AKPLAIN", "secret_access_key": ")" + kSecretKey +
         R"(", "session_token": ")" + kSessionToken + R"(", "no_console_access": true},)" +
         R"({"name": "wl", "kind": "workload-identity", "profile": "local", )" + times +
         R"(, "subject_token_file": ")" + subjectFile + R"(", "audience": "morix-token-exchange"},)" +
         // Values a header cannot carry: refused before anything is sent.
         R"({"name": "crlf", "kind": "human-interactive", "profile": "prod-intl", )" + times +
         R"(, "bearer_token": ")" + kBearer + R"(\r\nX-Injected: 1"},)" +
         R"({"name": "crlfsvc", "kind": "service-user", "profile": "prod-intl", )" + times +
         R"(, "account_id": "acct", "access_key_id": "AK\nX-Injected: 1", "secret_access_key": ")" + kSecretKey +
         R"(", "session_token": ")" + kSessionToken + R"(", "no_console_access": true}]})";
}

// Each test gets a fresh TempDir home, with the subject file and store written before any command
// runs.
class SecretsE2E : public ::testing::Test {
 protected:
  // The store embeds subjectFile_'s path, so that path must be set before storeText is called.
  void SetUp() override {
    subjectFile_ = home_.file("subject.jwt");
    testing::WriteFileOrDie(subjectFile_, kSubject);
    testing::WriteFileOrDie(home_.file("credentials.json"), storeText(subjectFile_));
  }

  // run launches the built program, fails the test if either stream holds a planted value, and
  // records the exit status so a test can check which outcomes its runs reached.
  void run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
           const std::string& stdinText = "") {
    testing::ProcessOptions opts;
    opts.env = std::move(env);
    // This is set after the caller's env is moved in, so every run reads the planted store even if
    // env names the same key.
    opts.env["ZELK_CLI_HOME"] = home_.path();
    opts.stdinText = stdinText;
    auto r = testing::RunProcess(args, opts);
    std::string line;
    // The joined arguments label a failing expectation with the command that leaked.
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(leaked(r.out), "") << line << "\n" << r.out;
    EXPECT_EQ(leaked(r.err), "") << line << "\n" << r.err;
    ++runs_;
    // The set collapses repeats, so the comparisons against it check exactly which exit codes
    // occurred, not how often each did.
    statuses_.insert(r.status);
  }

  testing::TempDir home_;
  std::string subjectFile_;
  int runs_ = 0;
  std::set<int> statuses_;
};

// The auth and configure commands get secrets on the command line and through the store, and must
// never echo them.
TEST_F(SecretsE2E, FoundationCommandsNeverShowThem) {
  // Status is asked for each kind of stored credential, and for the crlf entry, both as text and
  // as JSON.
  for (const std::string name : {"default", "svc", "wl", "crlf"}) {
    run({"auth", "status", "--name", name});
    run({"auth", "status", "--name", name, "--json"});
  }
  run({"auth", "status"});
  run({"auth", "status", "--output", "json"});
  run({"auth", "modes", "--json"});
  // Saved, refused, invalid and unknown: the commands echo what they stored,
  // never the secret itself.
  run({"auth", "login", "--name", "again", "--token", kBearer, "--context-id", "c"});
  run({"auth", "login", "--name", "again", "--token", kBearer, "--json"});
  // An unknown profile is refused, and the refusal must not quote the token given with it.
  run({"auth", "login", "--name", "bad", "--token", kBearer, "--profile", "nowhere"});
  // A token of only spaces exercises the invalid-value path.
  run({"auth", "login", "--name", "blank", "--token", "   "});
  run({"configure", "--name", "cfg", "--account-id", "a", "--access-key-id", "AK", "--secret-access-key", kSecretKey,
       "--session-token", kSessionToken});
  run({"configure", "--name", "cfg", "--account-id", "a", "--access-key-id", "AK", "--secret-access-key", kSecretKey,
       "--json"});
  // Here configure also receives --token or --subject-token; the refusal may name the flag, but
  // never its value.
  run({"configure", "--account-id", "a", "--access-key-id", "AK", "--secret-access-key", kSecretKey, "--token",
       kBearer});
  run({"configure", "--account-id", "a", "--access-key-id", "AK", "--secret-access-key", kSecretKey, "--subject-token",
       kSubject});
  run({"configure", "--kind", "human-interactive", "--token", kBearer});
  // Without --access-key-id, the error about the missing id must not show the secret key given
  // beside it.
  run({"configure", "--account-id", "a", "--secret-access-key", kSecretKey});
  run({"configure", "--account-id", "a", "--access-key-id", "AK", "--secret-access-key", kSecretKey, "--profile", "x"});
  run({"auth", "service-user", "configure", "--name", "su", "--account-id", "a", "--access-key-id", "AK",
       "--secret-access-key", kSecretKey, "--session-token", kSessionToken, "--json"});
  run({"auth", "service-user", "configure", "--account-id", "a", "--secret-access-key", kSecretKey});
  run({"auth", "workload", "configure", "--name", "w2", "--subject-token-file", subjectFile_, "--audience", "a"});
  run({"auth", "logout", "--name", "again"});
  run({"auth", "logout", "--name", "never-there", "--json"});
  // Every foundation run must end with 0 or 2, and both must occur, so no run may end with 1.
  EXPECT_EQ(statuses_, (std::set<int>{0, 2}));
}

// The API commands run with each stored credential against replies chosen by path, and against
// failing connections.
TEST_F(SecretsE2E, TierCommandsNeverShowThem) {
  // The 302 from "/moved" points at this second server, so any credential handling across a
  // redirect is exercised too.
  TestServer elsewhere([](const RecordedRequest&) { return Reply{200, {}, "{\"landed\":true}"}; });
  TestServer server([&](const RecordedRequest& r) {
    // Every POST gets 200, so "licenses requests-create" succeeds whatever its path.
    if (r.path.ends_with("/ok") || r.method == "POST") return Reply{200, {}, "{\"id\":\"x\",\"n\":1}"};
    if (r.path.ends_with("/empty")) return Reply{204, {}, ""};
    if (r.path.ends_with("/denied")) return Reply{403, {}, "{\"error\":\"denied\"}"};
    if (r.path.ends_with("/broken")) return Reply{500, {}, "internal error"};
    if (r.path.ends_with("/moved")) return Reply{302, {{"Location", elsewhere.Url("/x", "localhost")}}, ""};
    return Reply{404, {}, ""};
  });
  // One endpoint refuses the connection and the other resets it mid-body, so transport errors are
  // checked as well as HTTP ones.
  testing::RefusingPort refusing;
  testing::RawServer resetting(testing::ResetMidBody());
  const std::string base = "--api-base-url=" + server.Url();
  // "crlf" and "crlfsvc" hold values a header cannot carry, so their runs fail before anything is
  // sent.
  for (const std::string cred : {"default", "svc", "crlf", "crlfsvc"}) {
    for (const std::string id : {"ok", "empty", "denied", "broken", "moved"}) {
      run({"org", "get", "--org", id, "--auth", cred, base});
      run({"twins", "get", "--thing", id, "--auth", cred, base});
    }
    run({"licenses", "requests-create", "--body", "{\"a\":1}", "--auth", cred, base});
    run({"id", "self", "get", "--auth", cred, base});
    for (const std::string& down : {refusing.Url(), resetting.Url()}) {
      run({"org", "get", "--org", "ok", "--auth", cred, "--api-base-url", down});
      run({"twins", "get", "--thing", "ok", "--auth", cred, "--api-base-url", down});
    }
    // A password in the base URL is not shown either.
    const std::string withPassword =
        "http://user:" + std::string(kUrlPassword) + "@127.0.0.1:" + std::to_string(refusing.port());
    run({"org", "get", "--org", "ok", "--auth", cred, "--api-base-url", withPassword});
    run({"twins", "get", "--thing", "ok", "--auth", cred, "--api-base-url", withPassword});
    // An unsupported scheme is refused up front.
    run({"org", "get", "--org", "ok", "--auth", cred, "--api-base-url", "ftp://h/"});
  }
  // An unknown credential name fails without sending anything.
  run({"org", "get", "--org", "ok", "--auth", "nobody", base});
  // Across all these runs, the exit codes must be exactly 0, 1 and 2.
  EXPECT_EQ(statuses_, (std::set<int>{0, 1, 2}));
}

// The deadline, in process with a short one, for each extension.
TEST_F(SecretsE2E, TimeoutsNeverShowThem) {
  // The silent server never answers, so each call ends only at the engine's 200 ms deadline.
  testing::RawServer silent(testing::NeverAnswer());
  // Each group pairs an extension's settings and group tables with the command path, group name
  // and arguments to dispatch.
  struct Group {
    const ops::Settings* settings;
    std::string path;
    ops::GroupList tables;
    std::string name;
    ops::Args words;
  } groups[] = {
      {&morix::EngineSettings(), "zelk org", morix::FlatGroups(), "org", {"get", "--org", "o"}},
      {&tarnel::EngineSettings(), "zelk entitlements", tarnel::Groups(), "entitlements",
       {"requests-create", "--body", "{}"}},
      {&pellomire::EngineSettings(), "zelk twins", pellomire::Groups(), "twins", {"get", "--thing", "t"}},
  };
  for (const auto& g : groups) {
    // ASSERT stops the test if an extension lacks the group, since the lookup below needs it.
    const std::optional<ops::GroupTable> found = ops::FindGroup(g.tables, g.name);
    ASSERT_TRUE(found.has_value()) << g.name;
    const ops::OpList table = found->ops;
    // False makes a human-interactive credential and true a service-user one, yet both carry every
    // planted secret, so whichever path the engine takes could leak any of them.
    for (const bool signed_ : {false, true}) {
      testing::FakeEnv env;
      std::unique_ptr<platform::HttpClient> client = platform::NewHttpClient(env);
      extension::Runtime rt{.HTTP = *client, .Env = env};
      rt.Profile.APIBaseURL = silent.Url();
      rt.Credential.Kind = signed_ ? "service-user" : "human-interactive";
      rt.Credential.BearerToken = kBearer;
      rt.Credential.AccessKeyID = "AKPLAIN";
      rt.Credential.SecretAccessKey = kSecretKey;
      rt.Credential.SessionToken = kSessionToken;
      platform::StringReader noInput("");
      ops::Engine engine{g.settings, &noInput, std::chrono::milliseconds(200)};
      platform::StringWriter out, err;
      // A timeout must make dispatchOps return 1 and say "timed out" on err.
      EXPECT_EQ(ops::dispatchOps(engine, platform::Context::Background(), g.path, table, g.words, rt, out, err), 1);
      EXPECT_NE(err.str().find("timed out"), std::string::npos) << err.str();
      EXPECT_EQ(leaked(out.str() + err.str()), "") << err.str();
    }
  }
}

using testing::Redirecting;

// The exchange runs in process, and the server picks its reply from the audience found in the form
// body.
TEST_F(SecretsE2E, TokenExchangeNeverShowsTheSubjectToken) {
  TestServer server([](const RecordedRequest& r) {
    if (r.body.find("audience=refuse") != std::string::npos) {
      return Reply{400, {}, R"({"error":"invalid_grant","error_description":"subject token rejected"})"};
    }
    if (r.body.find("audience=broken") != std::string::npos) return Reply{500, {}, "internal error"};
    if (r.body.find("audience=garbled") != std::string::npos) return Reply{200, {}, "not json"};
    // "empty" answers 200 with no access_token.
    if (r.body.find("audience=empty") != std::string::npos) return Reply{200, {}, "{\"token_type\":\"Bearer\"}"};
    return Reply{200, {}, R"({"access_token":"issued-at","token_type":"Bearer","expires_in":60})"};
  });
  testing::RawServer silent(testing::NeverAnswer());
  // Requests meant for the local profile's gateway reach the test server through http, and the
  // silent one through slow.
  const std::string gateway = config::LookupProfile("local")->APIBaseURL;
  Redirecting http(gateway, server.Url());
  Redirecting slow(gateway, silent.Url());
  // Five audiences, a flag or a file, and text or JSON make 20 exchanges, each checked for leaks.
  for (const std::string audience : {"ok", "refuse", "broken", "garbled", "empty"}) {
    for (const bool fromFile : {false, true}) {
      for (const bool json : {false, true}) {
        cli::Args args = {"exchange-token", "--profile", "local", "--audience", audience};
        args.push_back(fromFile ? "--subject-token-file" : "--subject-token");
        args.push_back(fromFile ? subjectFile_ : kSubject);
        platform::StringWriter out, err;
        cli::runSTS(args, out, err, json, http, testing::EmptyEnv());
        EXPECT_EQ(leaked(out.str() + err.str()), "") << audience << ": " << out.str() << err.str();
      }
    }
  }
  platform::StringWriter out, err;
  // With a 200 ms deadline against the silent server, the exchange must end with status 1.
  EXPECT_EQ(cli::runSTSWithTimeout({"exchange-token", "--profile", "local", "--subject-token", kSubject, "--audience",
                                    "a"},
                                   out, err, false, slow, testing::EmptyEnv(), std::chrono::milliseconds(200)),
            1);
  EXPECT_EQ(leaked(out.str() + err.str()), "") << err.str();

  // Through the program: a proxy that refuses the connection, and one that
  // refuses the tunnel.
  testing::RefusingPort refusing;
  // This proxy answers the tunnel request with 403, unlike the refusing port, which never accepts.
  testing::RawServer forbidding(testing::RawAnswer(403, "forbidden"));
  for (const std::string& proxy : {refusing.Url(), forbidding.Url()}) {
    // Both spellings of NO_PROXY are given no value, so the proxy applies to the request.
    std::map<std::string, std::optional<std::string>> env = {
        {"HTTPS_PROXY", proxy}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}};
    run({"sts", "exchange-token", "--subject-token", kSubject, "--audience", "a"}, env);
    run({"sts", "exchange-token", "--subject-token-file", subjectFile_, "--audience", "a", "--json"}, env);
    // These last two fail on the profile or on the missing audience, after the subject token was
    // given.
    run({"sts", "exchange-token", "--subject-token", kSubject, "--audience", "a", "--profile", "nowhere"}, env);
    run({"sts", "exchange-token", "--subject-token", kSubject}, env);
  }
  // A subject token file that does not exist must fail with an error that names no secret.
  run({"sts", "exchange-token", "--subject-token-file", home_.file("missing.jwt"), "--audience", "a"});
}

}  // namespace
}  // namespace zelk
