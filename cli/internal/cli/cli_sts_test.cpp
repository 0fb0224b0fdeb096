/*
 * These tests drive runSTS with a FakeHttp that records each request and context and returns a
 * canned answer, and a ScriptedInput that counts reads and can be made to fail. run() collects the
 * status and both output streams. When no input is given, run() also checks that standard input
 * was never read. Together the tests pin the order of the command's checks, its exit codes (2 for
 * usage, 1 for exchange or write failures), its text and JSON output, the exchange deadline, and
 * how the subject token is taken from a flag, a file or standard input.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/internal/cli/cli.h"
#include "cli/internal/config/profile.h"
#include "tests/support/golden.h"
#include "tests/support/http_doubles.h"
#include "tests/support/input_doubles.h"
#include "tests/support/process.h"

namespace zelk::cli {

namespace {

using platform::Context;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::StringWriter;

struct FakeHttp : testing::RecordingHttp {
  // By default every request succeeds with access token "at-123". Tests that need another reply
  // set answer.
  FakeHttp() : RecordingHttp(HttpResponse{200, R"({"access_token":"at-123"})"}) {}
};

struct Outcome {
  int status;
  std::string out, err;
};

// The fallback input is empty and must show zero reads, so every test that passes no reader also
// proves stdin was left alone.
Outcome run(const Args& args, FakeHttp& http, bool json = false, platform::Reader* in = nullptr) {
  StringWriter out, err;
  testing::ScriptedInput noInput;
  int status = runSTS(args, out, err, json, http, testing::EmptyEnv(), in ? *in : noInput);
  EXPECT_EQ(noInput.reads, 0);
  return {status, out.str(), err.str()};
}

// The subject_token field of a token-exchange form.
std::string subjectTokenOf(const HttpRequest& r) {
  const std::string field = "subject_token=";
  size_t at = r.body.find("&" + field);
  if (at == std::string::npos) return "<none>";
  at += 1 + field.size();
  // When no "&" follows, find gives npos, and substr clamps the length to the rest of the body.
  // For "a=1&subject_token=s&b=2" the result is "s".
  return r.body.substr(at, r.body.find('&', at) - at);
}

// The optional is dereferenced unchecked, so only known profile names may be passed.
std::string apiBase(const char* profile) { return config::LookupProfile(profile)->APIBaseURL; }

// Each way of asking for help prints the help text of its golden file
// (tests/support/golden.h says how to rewrite one).
TEST(STS, Help) {
  for (const Args& args : {Args{}, Args{"help"}, Args{"-h"}, Args{"--help"}, Args{"help", "exchange-token"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    FakeHttp http;
    Outcome r = run(args, http);
    EXPECT_EQ(r.status, 0);
    testing::ExpectGolden("cli/internal/cli/testdata/sts_help.txt", r.out);
    EXPECT_EQ(r.err, "");
  }
}

// Every case returns 2, prints nothing on stdout and sends no request.
TEST(STS, UsageErrors) {
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"exchange"}, "zelk sts: unknown subcommand \"exchange\"\n"},
      {{"Exchange-Token"}, "zelk sts: unknown subcommand \"Exchange-Token\"\n"},
      {{"--profile", "local"}, "zelk sts: unknown subcommand \"--profile\"\n"},
      {{"exchange-token", "-h"}, "zelk sts exchange-token: unexpected argument \"-h\"\n"},
      {{"exchange-token", "--subject-token", "t", "--audience", "a", "x", "y"},
       "zelk sts exchange-token: unexpected argument \"x\"\n"},
      // Arguments are checked before the profile, the profile before the token.
      {{"exchange-token", "stray", "--profile", "staging"}, "zelk sts exchange-token: unexpected argument \"stray\"\n"},
      {{"exchange-token", "--profile", "staging"}, "zelk sts exchange-token: unknown profile \"staging\"\n"},
      {{"exchange-token", "--profile", "Local", "--subject-token", "t", "--audience", "a"},
       "zelk sts exchange-token: unknown profile \"Local\"\n"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    Outcome r = run(c.args, http);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(http.requests.empty());
  }
}

// sent tells errors found before any request (missing token or audience) apart from ones reported
// after the server answered or the transport failed. Each case also checks that the subject token
// never appears in the error.
TEST(STS, FailedExchanges) {
  struct Case {
    Args args;
    platform::Result<HttpResponse> answer;
    std::string err;
    bool sent;
  } cases[] = {
      {{"exchange-token", "--audience", "morix-token-exchange"}, HttpResponse{200, "{}"},
       "zelk sts exchange-token: subject token is required\n", false},
      {{"exchange-token", "--subject-token", "secret-subject"}, HttpResponse{200, "{}"},
       "zelk sts exchange-token: audience is required\n", false},
      {{"exchange-token", "--subject-token", "secret-subject", "--audience", "a"},
       HttpResponse{400, R"({"error":"invalid_grant","error_description":"expired"})"},
       "zelk sts exchange-token: token exchange failed: HTTP 400 invalid_grant\n", true},
      {{"exchange-token", "--subject-token", "secret-subject", "--audience", "a"}, HttpResponse{503, "busy"},
       "zelk sts exchange-token: token exchange failed: HTTP 503\n", true},
      {{"exchange-token", "--subject-token", "secret-subject", "--audience", "a"}, HttpResponse{200, "{}"},
       "zelk sts exchange-token: token exchange response did not include access_token\n", true},
      {{"exchange-token", "--subject-token", "secret-subject", "--audience", "a"},
       platform::Error{"Post \"https://x/oauth2/token\": request timed out after 30 s"},
       "zelk sts exchange-token: Post \"https://x/oauth2/token\": request timed out after 30 s\n", true},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    // answer can hold an Error instead of a response, standing for a transport failure whose
    // message is passed through unchanged.
    http.answer = c.answer;
    Outcome r = run(c.args, http);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(http.requests.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(r.err.find("secret-subject"), std::string::npos);
  }
}

// EmptyEnv sets no profile variable, so the request goes to the default profile's gateway. The
// extra --api-base-url and --region flags are ignored rather than rejected.
TEST(STS, PrintsTheAccessToken) {
  FakeHttp http;
  http.answer = HttpResponse{200, R"({"access_token":"at-123","token_type":"Bearer","expires_in":3600})"};
  // Framework flags of the tier commands play no part here.
  Outcome r = run({"exchange-token", "--subject-token", " sub ", "--audience", "aud", "--api-base-url", "http://x.test",
               "--region", "r"},
              http);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "at-123\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].url, apiBase("prod-intl") + "/oauth2/token");
}

TEST(STS, ProfileSelectsTheApiGateway) {
  FakeHttp http;
  // The padded profile name is trimmed to "local" and selects that profile's gateway.
  Outcome r = run({"exchange-token", "--profile", " local ", "--subject-token", "s", "--audience", "a"}, http);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].url, apiBase("local") + "/oauth2/token");
}

TEST(STS, JsonOutput) {
  struct Case {
    std::string answer, out;
  } cases[] = {
      {R"({"access_token":"at","expires_in":0,"scope":"","other":1})", "{\n  \"access_token\": \"at\"\n}\n"},
      {R"({"scope":"a<b","expires_in":60,"token_type":"Bearer","issued_token_type":"urn:x","access_token":"at"})",
       "{\n  \"access_token\": \"at\",\n  \"issued_token_type\": \"urn:x\",\n  \"token_type\": \"Bearer\",\n"
       "  \"expires_in\": 60,\n  \"scope\": \"a\\u003cb\"\n}\n"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    http.answer = HttpResponse{200, c.answer};
    Outcome r = run({"exchange-token", "--subject-token", "s", "--audience", "a"}, http, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// In JSON mode a failing writer gives status 1 and writes nothing to stderr.
TEST(STS, FailedJsonWrite) {
  FakeHttp http;
  platform::FailingWriter out;
  StringWriter err;
  EXPECT_EQ(runSTS({"exchange-token", "--subject-token", "s", "--audience", "a"}, out, err, true, http, testing::EmptyEnv()), 1);
  EXPECT_EQ(err.str(), "");
}

// The recorded deadline must lie between before+30s and after+30s, which ties it to
// kExchangeTimeout.
TEST(STS, ExchangeRunsUnderItsDeadline) {
  FakeHttp http;
  StringWriter out, err;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(runSTS({"exchange-token", "--subject-token", "s", "--audience", "a"}, out, err, false, http, testing::EmptyEnv()), 0);
  const auto after = std::chrono::steady_clock::now();
  ASSERT_EQ(http.contexts.size(), 1u);
  ASSERT_TRUE(http.contexts[0].deadline.has_value());
  EXPECT_GE(*http.contexts[0].deadline, before + std::chrono::seconds(30));
  EXPECT_LE(*http.contexts[0].deadline, after + std::chrono::seconds(30));

  // With runSTSWithTimeout the given 250 ms replaces the default, so the deadline cannot be later
  // than now plus 250 ms.
  FakeHttp shortHttp;
  ASSERT_EQ(runSTSWithTimeout({"exchange-token", "--subject-token", "s", "--audience", "a"}, out, err, false,
                              shortHttp, testing::EmptyEnv(), std::chrono::milliseconds(250)),
            0);
  ASSERT_TRUE(shortHttp.contexts.at(0).deadline.has_value());
  EXPECT_LE(*shortHttp.contexts[0].deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
}

TEST(STS, ATokenThatCannotBeWrittenIsAFailure) {
  // The exchange went through, but the token never reached its reader: the
  // command must not look successful.
  FakeHttp http;
  platform::FailingWriter bad;
  StringWriter err;
  const Args args = {"exchange-token", "--subject-token", "s", "--audience", "a"};
  EXPECT_EQ(runSTS(args, bad, err, false, http, testing::EmptyEnv()), 1);
  // In text mode the failure is one stderr line naming the command.
  EXPECT_EQ(err.str(), "zelk sts exchange-token: write output: write failed\n");
  err.clear();
  EXPECT_EQ(runSTS(args, bad, err, true, http, testing::EmptyEnv()), 1);
  EXPECT_EQ(err.str(), "");  // the JSON writer says nothing
}

// /dev/zero never ends, so this proves the file read stops at the limit. It fails with status 1
// and sends no request, whereas an over-limit stdin read is status 2.
TEST(STS, ASubjectTokenFileIsReadUpToItsLimit) {
  FakeHttp http;
  Outcome r = run({"exchange-token", "--subject-token-file", "/dev/zero", "--audience", "a"}, http);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk sts exchange-token: read /dev/zero: larger than the 64 KiB limit\n");
  EXPECT_EQ(http.requests.size(), 0u);
}

// Only the first line of input is used, trimmed. For example " secret-subject \r\nmore\n" sends
// "secret-subject". The "--flag=-" form works too, and each case reads stdin exactly once.
TEST(STS, TheSubjectTokenIsReadFromStandardInputForTheValueDash) {
  struct Case {
    Args args;
    std::string text, sent;
  } cases[] = {
      {{"exchange-token", "--subject-token", "-", "--audience", "a"}, "secret-subject\n", "secret-subject"},
      {{"exchange-token", "--subject-token=-", "--audience", "a"}, " secret-subject \r\nmore\n", "secret-subject"},
      {{"exchange-token", "--audience", "a", "--subject-token", "-"}, "\tsecret-subject", "secret-subject"},
      // The inline token, once read, wins over the file as it does when typed.
      {{"exchange-token", "--subject-token", "-", "--subject-token-file", "/nonexistent", "--audience", "a"},
       "secret-subject\n", "secret-subject"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    testing::ScriptedInput in(c.text);
    Outcome r = run(c.args, http, false, &in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "at-123\n");
    EXPECT_EQ(in.reads, 1);
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(subjectTokenOf(http.requests[0]), c.sent);
  }
}

// Every case here sends no request and never echoes the token. reads shows whether stdin was
// touched at all.
TEST(STS, SubjectTokenFromInputFailures) {
  const std::string tooLarge =
      "zelk sts exchange-token: read --subject-token from standard input: larger than the 64 KiB limit\n";
  // One byte over kSecretInputLimit, the smallest input that must be refused.
  const std::string big(kSecretInputLimit + 1, 's');
  struct Case {
    Args args;
    std::string text;
    bool fails;
    int status;
    std::string err;
    int reads;
  } cases[] = {
      // Empty: as an empty value, "subject token is required".
      {{"exchange-token", "--subject-token", "-", "--audience", "a"}, "", false, 1,
       "zelk sts exchange-token: subject token is required\n", 1},
      {{"exchange-token", "--subject-token", "-", "--audience", "a"}, " \r\nsecret-subject\n", false, 1,
       "zelk sts exchange-token: subject token is required\n", 1},
      {{"exchange-token", "--subject-token", "-"}, "secret-subject\n", false, 1,
       "zelk sts exchange-token: audience is required\n", 1},
      {{"exchange-token", "--subject-token", "-", "--audience", "a"}, big, false, 2, tooLarge, 1},
      {{"exchange-token", "--subject-token", "-", "--audience", "a"}, "", true, 2,
       "zelk sts exchange-token: read --subject-token from standard input: input/output error\n", 1},
      // The profile is checked before the token is read.
      {{"exchange-token", "--profile", "staging", "--subject-token", "-"}, "secret-subject\n", false, 2,
       "zelk sts exchange-token: unknown profile \"staging\"\n", 0},
      {{"exchange-token", "--subject-token", "-", "--profile", "staging", "--audience", "a"}, big, false, 2,
       "zelk sts exchange-token: unknown profile \"staging\"\n", 0},
      {{"exchange-token", "--subject-token", "-", "--profile", "local", "stray"}, big, false, 2,
       "zelk sts exchange-token: unexpected argument \"stray\"\n", 0},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    testing::ScriptedInput in(c.text);
    in.fails = c.fails;
    Outcome r = run(c.args, http, false, &in);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(in.reads, c.reads) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err.find("secret-subject"), std::string::npos);
    EXPECT_TRUE(http.requests.empty());
  }

  // An empty input with a file: the file is read, as with an empty value.
  testing::TempDir tmp;
  // With an empty line on stdin the token is taken from the file, as if --subject-token were
  // empty.
  testing::WriteFileOrDie(tmp.file("jwt"), "from-file\n");
  FakeHttp http;
  testing::ScriptedInput in("\n");
  Outcome r = run({"exchange-token", "--subject-token", "-", "--subject-token-file", tmp.file("jwt"), "--audience",
                   "a"},
                  http, false, &in);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(subjectTokenOf(http.requests[0]), "from-file");
}

TEST(STS, OnlyTheValueDashReadsStandardInput) {
  // Only the exact value "-" triggers a read. " - " and "-\n" are trimmed and sent as a literal
  // "-", "-x" is sent as is, and "--" is not taken as a value.
  for (std::string value : {"-x", "--", " - ", "-\n"}) {
    FakeHttp http;
    testing::ScriptedInput in("from-input\n");
    Outcome r = run({"exchange-token", "--subject-token", value, "--audience", "a"}, http, false, &in);
    EXPECT_EQ(in.reads, 0) << value;
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(http.requests.size(), 1u);
    // "--" is no value: the flag reads as "true".
    const std::string sent = value == "--" ? "true" : value == "-x" ? "-x" : "-";
    EXPECT_EQ(subjectTokenOf(http.requests[0]), sent) << value;
  }
  // Other flags keep "-" as it is.
  FakeHttp http;
  testing::ScriptedInput in("from-input\n");
  // "-" given to --audience is sent as is and does not read stdin.
  Outcome r = run({"exchange-token", "--subject-token", "s", "--audience", "-"}, http, false, &in);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(in.reads, 0);
}

}  // namespace
}  // namespace zelk::cli
