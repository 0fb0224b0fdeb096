// Every operation of the three extensions, from command-line words to the
// request on the wire, against a loopback server: method, path, body,
// Content-Type, the authorisation style of its extension and the
// Idempotency-Key of marketplace body operations. Then the group helps and
// the engine's messages through the real program.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "cli/cmd/zelk/extensions.h"
#include "cli/extension/registry.h"
#include "cli/internal/platform/url.h"
#include "tests/support/process.h"
#include "tests/support/signature_check.h"
#include "tests/support/test_server.h"

namespace zelk {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

// Must equal the default credential's bearer_token in kStore, since identity rows expect exactly
// "Bearer " followed by this value.
constexpr char kBearer[] = "bearer-e2e-7b1c";
// Must equal the svc credential's secret_access_key in kStore: VerifySignature checks signed
// requests with it, and no header value may contain it verbatim.
constexpr char kSecret[] = "secret-e2e-Q9x/+";

// Two credentials: "default", a human one holding a bearer token and session context id, and
// "svc", a service-user key pair. Rows that pass --auth svc sign with the key pair; runs without
// --auth use the default, even for signed extensions (see the sinks check below).
const char* kStore = R"({
  "version": 1,
  "credentials": [
    {"name": "default", "kind": "human-interactive", "profile": "prod-intl",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
     "bearer_token": "bearer-e2e-7b1c", "session_context_id": "ctx-e2e"},
    {"name": "svc", "kind": "service-user", "profile": "prod-intl",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
     "account_id": "acct-1", "access_key_id": "AKE2E", "secret_access_key": "secret-e2e-Q9x/+",
     "no_console_access": true}
  ]
})";

// Each test gets a fresh temporary home holding kStore, and ZELK_CLI_HOME points at it, so the
// in-process registry and any child started with home_.path() read the same credentials.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the registry runs anything, so every command here finds both credentials.
    testing::WriteFileOrDie(home_.file("credentials.json"), kStore);
    setenv("ZELK_CLI_HOME", home_.path().c_str(), 1);
    // An empty Collisions list is a precondition for every test of this fixture: if two commands
    // claimed the same words, a Run could reach either one.
    extension::RegisterAll(registry_);
    ASSERT_TRUE(registry_.Collisions().empty());
  }
  // Unset so that later tests, including those that build their own TempDir, do not inherit this
  // home.
  void TearDown() override { unsetenv("ZELK_CLI_HOME"); }

  testing::TempDir home_;
  extension::Registry registry_ = extension::NewRegistry();
};

// One operation's command line for the tests: distinct identifier values
// (the first holding a character that needs escaping), a body when the
// operation takes one, the service-user credential for the signed
// extensions, and the server's base URL; with the request target and body
// the row says must reach the wire.
struct OperationCall {
  // The full command line: the operation's words, then one flag per path identifier, the body,
  // --auth svc for signed extensions, and the base URL.
  std::vector<std::string> args;
  // The operation's path with each {id} placeholder replaced by its escaped value; the wire target
  // must equal it.
  std::string target;
  // The exact body sent, or empty when the operation takes none, which is also what the server
  // must record.
  std::string body;
  // The operation's command path, added to each failure message.
  std::string label;
  // True for the identity extension, which sends the default bearer credential instead of signing
  // with svc.
  bool identity = false;
};

// n keeps the values of different operations apart. For a path such as
// "/things/{thing}/keys/{key}" and n = 3, the args gain "--thing v3-0/x --key v3-1", and the
// target holds PathSegmentEscape("v3-0/x") and "v3-1" in place of the placeholders.
OperationCall callFor(const extension::TierOperation& c, size_t n, const std::string& base) {
  OperationCall call;
  const ops::Op& op = c.op;
  call.identity = c.group->extension == "identity";
  call.args = c.Words();
  call.target = std::string(op.path);
  int i = 0;
  // ForEachId visits the path's placeholders in order, and i counts them. Only the first value
  // carries "/x", a slash that must be escaped, so a missing escape shows up as a wrong target.
  ops::ForEachId(op.path, [&](std::string_view id) {
    std::string value = "v" + std::to_string(n) + "-" + std::to_string(i) + (i == 0 ? "/x" : "");
    ++i;
    call.args.push_back("--" + std::string(id));
    call.args.push_back(value);
    std::string placeholder = "{" + std::string(id) + "}";
    // find cannot miss here, because the id came from this same path; only the first occurrence of
    // the placeholder is replaced.
    call.target.replace(call.target.find(placeholder), placeholder.size(), platform::PathSegmentEscape(value));
  });
  if (op.body) {
    // A minimal JSON object naming the verb, compared byte for byte with what the server records.
    call.body = "{\"verb\": \"" + std::string(op.verb) + "\"}";
    call.args.push_back("--body");
    call.args.push_back(call.body);
  }
  // Every extension except identity is signed with the svc key pair.
  if (!call.identity) {
    call.args.push_back("--auth");
    call.args.push_back("svc");
  }
  call.args.push_back("--api-base-url");
  call.args.push_back(base);
  call.label = c.CommandPath();
  return call;
}

// Sends "z" before "path" on purpose: the expected output lists "path" first with two-space
// indentation, which shows the client re-sorts and pretty-prints JSON answers.
Reply echoPath(const RecordedRequest& r) {
  return Reply{200, {{"Content-Type", "application/json"}}, "{\"z\": 1, \"path\": \"" + r.path + "\"}"};
}

TEST_F(OperationsTest, EveryOperationReachesTheWireAsItsRowSays) {
  TestServer server(echoPath);
  // keyed counts operations that must carry an Idempotency-Key; n counts operations and also seeds
  // callFor's distinct values.
  size_t keyed = 0, n = 0;
  std::set<std::string> seenKeys;
  for (const extension::TierOperation& c : extension::Catalogue()) {
    const ops::Op& op = c.op;
    const OperationCall call = callFor(c, ++n, server.Url());
    const std::string& label = call.label;

    platform::StringWriter out, err;
    // ASSERT, not EXPECT: without a successful run, the recorded request checked below would
    // belong to an earlier operation.
    ASSERT_EQ(registry_.Run(call.args, out, err), 0) << label << ": " << err.str();
    EXPECT_EQ(err.str(), "") << label;
    RecordedRequest got = server.LastRequest();
    EXPECT_EQ(got.method, op.method) << label;
    EXPECT_EQ(got.target, call.target) << label;
    EXPECT_EQ(got.body, call.body) << label;
    // Content-Type is present exactly when the operation sends a body.
    EXPECT_EQ(got.Header("Content-Type") != nullptr, op.body) << label;
    EXPECT_EQ(out.str(), "{\n  \"path\": \"" + call.target + "\",\n  \"z\": 1\n}\n") << label;
    const std::string* auth = got.Header("Authorization");
    ASSERT_NE(auth, nullptr) << label;
    if (call.identity) {
      EXPECT_EQ(*auth, std::string("Bearer ") + kBearer) << label;
      EXPECT_EQ(*got.Header("X-Session-Context-Id"), "ctx-e2e") << label;
      EXPECT_EQ(*got.Header("User-Agent"), "zelk-cli") << label;
    } else {
      // rfind with position 0 is a starts-with test on the credential scope. The signature itself
      // is checked on the next line, where an empty string from VerifySignature means it verified.
      EXPECT_EQ(auth->rfind("ZELK-HMAC-SHA256 Credential=AKE2E/", 0), 0u) << label;
      EXPECT_EQ(testing::VerifySignature(got, kSecret), "") << label;
      // A signed request carries no session context header, and its User-Agent depends on the
      // extension.
      EXPECT_EQ(got.Header("X-Session-Context-Id"), nullptr) << label;
      EXPECT_EQ(*got.Header("User-Agent"),
                c.group->extension == "marketplace" ? "zelk-tarnel-cli" : "zelk-pellomire-cli")
          << label;
    }
    // Only marketplace operations with a body expect a key; bodiless and non-marketplace requests
    // must carry none.
    const bool wantKey = c.group->extension == "marketplace" && op.body;
    keyed += wantKey ? 1 : 0;
    const std::string* key = got.Header("Idempotency-Key");
    EXPECT_EQ(key != nullptr, wantKey) << label;
    if (key) {
      // insert returns false in .second when the key was already seen, so any key reused across
      // operations fails here.
      EXPECT_TRUE(seenKeys.insert(*key).second) << label << ": key reused";
    }
    // The secret may travel only as a signature, never as plain text in any header, Authorization
    // included.
    for (const auto& [name, value] : got.headers) {
      EXPECT_EQ(value.find(kSecret), std::string::npos) << label;
    }
  }
  // One request per operation, each answered; every marketplace body
  // operation sent a key of its own.
  EXPECT_EQ(server.RequestCount(), n);
  // Without this, the key checks above would pass vacuously if the catalogue held no marketplace
  // body operation.
  EXPECT_GT(keyed, 0u);
  EXPECT_EQ(seenKeys.size(), keyed);
}

// The same fixture for the tests that run the built program, which is
// zelk.exe under Wine in make windows-test (it takes every *E2E suite).
class ProgramMatchesLibraryE2E : public OperationsTest {};

// Every operation once more through the built program (zelk.exe under Wine
// in make windows-test), against the request this process's own client
// sends for the same words: the same request line, the same header names
// and values (the signature's date, the signature and the idempotency key
// aside, which differ on every request: the signature is verified instead),
// the same body and the same output.
TEST_F(ProgramMatchesLibraryE2E, EveryOperationThroughTheProgramMatchesTheLibrary) {
  // Each operation is sent twice: first through the in-process registry as the reference request,
  // then through the built program.
  TestServer server(echoPath);
  size_t n = 0;
  for (const extension::TierOperation& c : extension::Catalogue()) {
    const OperationCall call = callFor(c, ++n, server.Url());
    const std::string& label = call.label;
    platform::StringWriter out, err;
    ASSERT_EQ(registry_.Run(call.args, out, err), 0) << label << ": " << err.str();
    const RecordedRequest want = server.LastRequest();

    // Used only in the failure message, to tell whether the child got as far as sending a request.
    const size_t before = server.RequestCount();
    testing::ProcessResult r = testing::RunZelk(call.args, home_.path());
    ASSERT_EQ(r.status, 0) << label << ": " << r.err << "(output: " << r.out.size() << " bytes; "
                           << server.RequestCount() - before << " request(s) arrived)";
    EXPECT_EQ(r.err, "") << label;
    EXPECT_EQ(r.out, out.str()) << label;
    const RecordedRequest got = server.LastRequest();
    EXPECT_EQ(got.method, want.method) << label;
    EXPECT_EQ(got.target, want.target) << label;
    EXPECT_EQ(got.body, want.body) << label;
    // Header names must match even for the headers whose values are skipped below.
    EXPECT_EQ(got.WireHeaderNames(), want.WireHeaderNames()) << label;
    for (const std::string& name : want.WireHeaderNames()) {
      // These values change on every request: the date, the idempotency key, and a signed
      // Authorization. A bearer Authorization is constant, so identity rows still compare it.
      if (name == "x-zelk-date" || name == "idempotency-key" || (name == "authorization" && !call.identity)) continue;
      const std::string* g = got.Header(name);
      ASSERT_NE(g, nullptr) << label << ": " << name;
      EXPECT_EQ(*g, *want.Header(name)) << label << ": " << name;
    }
    if (!call.identity) {
      EXPECT_EQ(testing::VerifySignature(got, kSecret), "") << label;
    }
  }
  // Two requests per operation: one in-process, one from the program.
  EXPECT_EQ(server.RequestCount(), 2 * n);
}

// Every help text of the three extensions (each group and resource, bare
// and with -h, and each operation's -h) through the built program, against
// what this process prints for the same words: the same bytes on both
// streams and the same status.
TEST_F(ProgramMatchesLibraryE2E, EveryHelpTextThroughTheProgramMatchesTheLibrary) {
  // groups deduplicates command prefixes, so each group's bare help and its -h are added once,
  // while every operation adds its own -h line.
  std::vector<std::vector<std::string>> lines;
  std::set<std::vector<std::string>> groups;
  for (const extension::TierOperation& c : extension::Catalogue()) {
    std::vector<std::string> words = c.Words();
    // The words without the final operation word, for example {"identity", "sts"} for an identity
    // operation, or a single group word for the others.
    std::vector<std::string> group(words.begin(), words.end() - 1);
    if (groups.insert(group).second) {
      lines.push_back(group);
      group.push_back("-h");
      lines.push_back(group);
    }
    words.push_back("-h");
    lines.push_back(words);
  }
  for (const auto& args : lines) {
    std::string label;
    for (const auto& w : args) label += " " + w;
    platform::StringWriter out, err;
    // The same words run in-process and as a program; status, stdout and stderr must match
    // exactly, whether the help succeeds or is a usage error.
    const int status = registry_.Run(args, out, err);
    testing::ProcessResult r = testing::RunZelk(args, home_.path());
    EXPECT_EQ(r.status, status) << label;
    EXPECT_EQ(r.out, out.str()) << label;
    EXPECT_EQ(r.err, err.str()) << label;
  }
  // Guards against a shrunken catalogue turning this into a near-empty comparison.
  EXPECT_GT(groups.size(), 40u);
}

TEST_F(OperationsTest, AliasesRunAsTheirGroupAndReportItsName) {
  // Uses the server's default reply; every alias row needs only the request target and the ok
  // line.
  TestServer server;
  struct Alias {
    std::vector<std::string> words;
    std::string path;
  } aliases[] = {
      {{"orgs", "get", "--org", "o1"}, "/organizations/v1/o1"},
      {{"organizations", "get", "--org", "o1"}, "/organizations/v1/o1"},
      {{"accounts", "get", "--account", "a1"}, "/accounts/v1/a1"},
      {{"dev", "list"}, "/developer/v1/services"},
      {{"catalog", "list"}, "/service-catalog/v1/services"},
      {{"id", "self", "get"}, "/identity/v1/self"},
      {{"licenses", "requests-get", "--request", "42"}, "/v1/entitlements/requests/42"},
      {{"billing", "overview"}, "/v1/commerce/overview"},
      {{"ota", "list"}, "/v1/rollouts"},
      {{"kovit", "product-list"}, "/v1/publisher/products"},
      {{"listings", "list"}, "/v1/public/listings"},
      {{"acquire", "configure-url", "--provisioning", "p1"}, "/v1/provisioning/p1/configure-url"},
      {{"keys", "platform"}, "/v1/signing-keys/platform"},
  };
  for (const auto& a : aliases) {
    auto args = a.words;
    // The single-word --flag=value form, unlike callFor's two-word form.
    args.push_back("--api-base-url=" + server.Url());
    platform::StringWriter out, err;
    EXPECT_EQ(registry_.Run(args, out, err), 0) << a.words[0] << err.str();
    EXPECT_EQ(server.LastRequest().target, a.path);
    EXPECT_NE(out.str().find(": ok\n"), std::string::npos);
    // rfind at position 0 is a starts-with test: output that begins with the alias word would mean
    // the alias, not the group's own name, was shown.
    EXPECT_EQ(out.str().rfind("zelk " + a.words[0] + " ", 0), std::string::npos) << "alias shown: " << out.str();
  }
  platform::StringWriter out, err;
  // A missing required identifier is a usage error with status 2, and the message names the
  // canonical group "org", not the alias "orgs".
  EXPECT_EQ(registry_.Run({"orgs", "get"}, out, err), 2);
  EXPECT_EQ(err.str(), "zelk org get: --org is required\n");
  err.clear();
  // A bare identity resource reached through the alias prints its help with status 0, under the
  // full name "identity".
  EXPECT_EQ(registry_.Run({"id", "role"}, out, err), 0);
  EXPECT_EQ(out.str().substr(0, 20), "zelk identity role\n\n");
}

// ---------------------------------------------------------------------------
// Through the real program.

TEST(OperationsProgramE2E, GroupHelpsByteForByte) {
  // An empty home with no credentials: help needs none.
  testing::TempDir home;
  auto r = testing::RunZelk({"entitlements"}, home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "zelk entitlements\n"
            "\n"
            "Usage:\n"
            "  zelk entitlements <subcommand> [flags]\n"
            "\n"
            "Subcommands:\n"
            "  requests-list                  List license requests\n"
            "  requests-create                Create a license request (draft) [--body <json> | --body-file <path>] "
            "[--idempotency-key <key>]\n"
            "  requests-get                   Get a license request --request <id>\n"
            "  requests-submit                Submit a request for decision --request <id> [--body <json> | "
            "--body-file <path>] [--idempotency-key <key>]\n"
            "  requests-decision              Approve/deny a request --request <id> [--body <json> | --body-file "
            "<path>] [--idempotency-key <key>]\n"
            "  requests-issue                 Issue a grant from a request --request <id> [--body <json> | "
            "--body-file <path>] [--idempotency-key <key>]\n"
            "  requests-ledger                Get a request's audit ledger --request <id>\n"
            "  grant-assign                   Assign grant capacity --grant <id> [--body <json> | --body-file "
            "<path>] [--idempotency-key <key>]\n"
            "  assignment-unassign            Unassign an assignment --assignment <id> [--body <json> | "
            "--body-file <path>] [--idempotency-key <key>]\n"
            "  grant-revoke                   Revoke a grant --grant <id> [--body <json> | --body-file <path>] "
            "[--idempotency-key <key>]\n"
            "  grant-renew                    Renew a grant --grant <id> [--body <json> | --body-file <path>] "
            "[--idempotency-key <key>]\n"
            "\n");

  // An alias followed by "help" prints the canonical group's help; only its first line, "zelk
  // entitlements\n" (18 bytes), is compared.
  r = testing::RunZelk({"licenses", "help"}, home.path());
  EXPECT_EQ(r.out.substr(0, 18), "zelk entitlements\n");

  r = testing::RunZelk({"audit", "--help"}, home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "zelk audit\n"
            "\n"
            "Usage:\n"
            "  zelk audit <subcommand> [flags]\n"
            "\n"
            "Subcommands:\n"
            "  list                   Your recent audit events\n"
            "  account-events         List an account's audit events --account <id>\n"
            "  event                  Get an audit event by id --event <id>\n"
            "\n");

  r = testing::RunZelk({"id", "sts", "-h"}, home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "zelk identity sts\n"
            "\n"
            "Usage:\n"
            "  zelk identity sts <subcommand> [flags]\n"
            "\n"
            "Subcommands:\n"
            "  assume-role            Assume a role and mint temporary credentials [--body <json> | --body-file "
            "<path>]\n"
            "  get-session-token      Mint a temporary session token [--body <json> | --body-file <path>]\n"
            "  sessions               List active STS sessions\n"
            "  revoke-session         Revoke a single STS session [--body <json> | --body-file <path>]\n"
            "  revoke-all-sessions    Revoke all STS sessions\n"
            "\n");

  // This group's operations have no descriptions, so each summary falls back to the method and
  // path.
  r = testing::RunZelk({"pki"}, home.path());
  EXPECT_EQ(r.out,
            "zelk pki\n"
            "\n"
            "Usage:\n"
            "  zelk pki <subcommand> [flags]\n"
            "\n"
            "Subcommands:\n"
            "  ca                         GET /pki/v1/ca\n"
            "  jwks                       GET /pki/v1/jwks\n"
            "\n");
}

TEST(OperationsProgramE2E, IdentityHelpAndUnknownResource) {
  testing::TempDir home;
  const std::string help =
      "ZELK Morix identity\n"
      "\n"
      "Usage:\n"
      "  zelk identity <resource> <subcommand> [flags]\n"
      "  zelk identity <resource> help\n"
      "\n"
      "Resources:\n"
      "  access-key\n  assignment\n  authorize\n  credential\n  delegation\n  group\n  iam-group\n  idc-user\n"
      "  inline-policy\n  ou-assignment\n  permission-boundary\n  permission-set\n  policy\n  resource-policy\n"
      "  role\n  root-credential\n  self\n  service-user\n  service-user-credential-policy\n  sts\n"
      "  trust-policy\n  workforce-invite\n  workload-identity\n"
      "\n";
  // All four forms print the same help with status 0, including "help" followed by an extra word,
  // which is ignored.
  for (const auto& words : std::vector<std::vector<std::string>>{{"identity"}, {"id"}, {"id", "--help"},
                                                                 {"identity", "help", "x"}}) {
    auto r = testing::RunZelk(words, home.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
  }
  // "-help" is not a help flag, and resource names are case-sensitive, so "Role" fails too. Each
  // is a usage error: status 2, nothing on stdout, and the message, a blank line and the help on
  // stderr.
  for (const std::string word : {"-help", "Role", "nope"}) {
    auto r = testing::RunZelk({"id", word}, home.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk identity: unknown resource \"" + word + "\"\n\n" + help);
  }
}

TEST(OperationsProgramE2E, RequestsAndFailuresThroughTheProgram) {
  testing::TempDir home;
  testing::WriteFileOrDie(home.file("credentials.json"), kStore);
  // Paths not listed get a 404 with a JSON error body, which the failure cases below report.
  TestServer server([](const RecordedRequest& r) {
    if (r.path == "/twins/v1/t1") return Reply{200, {}, "{\"b\":[],\"a\":{\"y\":2,\"x\":1}}"};
    // A whitespace-only answer counts as no result: the command prints only its ok line.
    if (r.path == "/v1/entitlements/requests") return Reply{201, {}, "  \n"};
    if (r.path == "/telemetry/v1") return Reply{200, {}, "plain text"};
    if (r.path == "/identity/v1/self") return Reply{200, {}, "OK"};
    return Reply{404, {}, "{\"error\":\"not found\"}\n"};
  });
  const std::string base = "--api-base-url=" + server.Url();

  // Keys are sorted at every level, and the empty array prints as [].
  auto r = testing::RunZelk({"twins", "get", "--thing", "t1", "--auth", "svc", base}, home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"a\": {\n    \"x\": 1,\n    \"y\": 2\n  },\n  \"b\": []\n}\n");

  // RunProcess is called directly so the child's standard input can be given; "--body-file -"
  // reads the body from it.
  testing::ProcessOptions withStdin;
  withStdin.env["ZELK_CLI_HOME"] = home.path();
  withStdin.stdinText = "{\"from\": \"stdin\"}";
  r = testing::RunProcess({"licenses", "requests-create", "--body-file", "-", "--auth=svc", base}, withStdin);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "zelk entitlements requests-create: ok\n");
  EXPECT_EQ(server.LastRequest().body, "{\"from\": \"stdin\"}");
  // The key is generated even though no --idempotency-key was passed.
  EXPECT_NE(server.LastRequest().Header("Idempotency-Key"), nullptr);

  // Here a non-JSON answer is printed as it came, with a newline added, and the run succeeds.
  r = testing::RunZelk({"telemetry", "list", base}, home.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "plain text\n");

  // The identity client treats a non-JSON answer as a failure: status 1 and nothing on stdout.
  r = testing::RunZelk({"id", "self", "get", base}, home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk identity self get: Morix returned non-JSON response\n");

  // An HTTP error is status 1, with the status code and body quoted. The body's own newline plus
  // the message's gives the blank line at the end.
  r = testing::RunZelk({"org", "get", "--org", "o1", base}, home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelk org get: morix request failed: HTTP 404: {\"error\":\"not found\"}\n\n");

  r = testing::RunZelk({"sinks", "get", "--sink", "s1", base}, home.path());
  EXPECT_EQ(r.status, 1);
  // The sinks request was sent with the default credential, since no --auth was given.
  EXPECT_EQ(r.err, "zelk sinks get: pellomire request failed: HTTP 404: {\"error\":\"not found\"}\n\n");
  // The default credential is a human one: the signed extension sends its bearer token.
  EXPECT_EQ(*server.LastRequest().Header("Authorization"), std::string("Bearer ") + kBearer);

  // An operation without a body rejects --body at flag parsing: the parser's single-dash spelling,
  // its usage listing, and status 2.
  r = testing::RunZelk({"rollouts", "reconcile", "--rollout", "r1", "--body", "{}", base}, home.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "flag provided but not defined: -body\n"
            "Usage of zelk rollouts reconcile:\n"
            "  -rollout string\n"
            "    \trequired: rollout identifier\n");

  // A required flag missing from the command line is reported as a usage error, status 2.
  r = testing::RunZelk({"attributes", "things-delete-key", "--thing", "t1", "--key", "k1", base}, home.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "zelk attributes things-delete-key: --bucket is required\n");
}

// One test of what is JSON for every reader: an escape of half a surrogate
// pair is well-formed (it reads as U+FFFD), a number beyond the double range
// is JSON that prints as it came, and only text that is no JSON at all is
// the identity client's error.
TEST(OperationsProgramE2E, AnswersAndBodiesJudgedByOneJsonTest) {
  testing::TempDir home;
  testing::WriteFileOrDie(home.file("credentials.json"), kStore);
  TestServer server([](const RecordedRequest& r) {
    if (r.path == "/identity/v1/self") return Reply{200, {}, R"({"name":"x\ud83d","id":7})"};
    if (r.path == "/organizations/v1/big") return Reply{200, {}, "[1e400]"};
    // Valid JSON followed by other text is not JSON.
    if (r.path == "/organizations/v1/trailing") return Reply{200, {}, "{\"a\":1} x"};
    // Echoes the request body back, so the body checks below see both the sent and the printed
    // form.
    if (r.path == "/organizations/v1") return Reply{201, {}, r.body};
    return Reply{404, {}, ""};
  });
  const std::string base = "--api-base-url=" + server.Url();

  auto r = testing::RunZelk({"id", "self", "get", base}, home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // \xEF\xBF\xBD is the UTF-8 encoding of U+FFFD, which replaces the lone surrogate; keys print
  // sorted, "id" before "name".
  EXPECT_EQ(r.out, "{\n  \"id\": 7,\n  \"name\": \"x\xEF\xBF\xBD\"\n}\n");
  EXPECT_EQ(r.err, "");

  r = testing::RunZelk({"org", "get", "--org", "big", base}, home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // Printed exactly as received on one line, not re-indented like other JSON answers.
  EXPECT_EQ(r.out, "[1e400]\n");

  r = testing::RunZelk({"org", "get", "--org", "trailing", base}, home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk org get: Morix returned non-JSON response\n");

  r = testing::RunZelk({"org", "create", "--body", R"({"name":"x\ud83d"})", base}, home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The request body is not normalised; only the printed answer shows the replacement character.
  EXPECT_EQ(server.LastRequest().body, R"({"name":"x\ud83d"})");  // sent as given
  EXPECT_EQ(r.out, "{\n  \"name\": \"x\xEF\xBF\xBD\"\n}\n");
}

// Numbers are JSON whatever the size of their exponent: such a body is
// sent, such an answer is a success, and it prints as the double it reads
// as (a zero of its sign for an underflow; unchanged for an overflow).
TEST(OperationsProgramE2E, ExponentsOfAnySizeAreJson) {
  testing::TempDir home;
  testing::WriteFileOrDie(home.file("credentials.json"), kStore);
  TestServer server([](const RecordedRequest& r) {
    // An exponent too large for 32 bits, applied to zero, reads as 0.
    if (r.path == "/organizations/v1/zero") return Reply{200, {}, R"({"a":0e4294967296})"};
    if (r.path == "/organizations/v1") return Reply{201, {}, r.body};
    if (r.path == "/twins/v1/t1") return Reply{200, {}, "[-1e-2147483648]"};
    return Reply{404, {}, ""};
  });
  const std::string base = "--api-base-url=" + server.Url();

  auto r = testing::RunZelk({"org", "get", "--org", "zero", base}, home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"a\": 0\n}\n");
  EXPECT_EQ(r.err, "");

  // An overflowing exponent does not make the body invalid: it is sent unchanged.
  r = testing::RunZelk({"org", "create", "--body", R"({"n":1e2147483648})", base}, home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server.LastRequest().body, R"({"n":1e2147483648})");
  // The overflowed answer prints as received, compact, like [1e400] above.
  EXPECT_EQ(r.out, "{\"n\":1e2147483648}\n");

  r = testing::RunZelk({"twins", "get", "--thing", "t1", base}, home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // -1e-2147483648 underflows to negative zero, printed as -0 with the usual indentation.
  EXPECT_EQ(r.out, "[\n  -0\n]\n");
}

}  // namespace
}  // namespace zelk
