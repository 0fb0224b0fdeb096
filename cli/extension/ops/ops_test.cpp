/*
 * Unit tests for the operation-table engine, driving dispatchOps through a recording fakeRequest
 * and three Settings values that differ in help width, --body-file usage, idempotency key and
 * whether answers must be JSON. Each OpsTest case starts with the shared calls vector and answer
 * reset by SetUp; run then builds an Engine over a fresh StringReader as standard input and
 * dispatches the words under the group path "zelk twins" against kOps. The tests compare exact
 * output and error streams for help, flag-parser messages with usage blocks, missing identifiers,
 * escaped paths, body sources and size limits, idempotency keys and answer printing. Free tests
 * check OperationFlags, Synopsis, newIdempotencyKey and fillPath directly.
 */
#include "cli/extension/ops/ops.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "cli/internal/platform/text.h"
#include "tests/support/fake_env.h"

namespace zelk::ops {
namespace {

using platform::StringWriter;

// A client stand-in that records the request and answers as told.
struct Call {
  std::string method, path, body;
  // Tells a null extraHeaders pointer apart from an empty map, so tests can assert that unkeyed
  // operations pass no header map at all.
  bool hasExtra = false;
  HeaderMap extra;
  // Copied from the context the engine hands the client, so a test can check that a request
  // deadline was set.
  std::optional<platform::SteadyTime> deadline;
};
// calls and answer are globals because RequestFunc is a plain function pointer that cannot capture
// the fixture; SetUp resets both so one test cannot leak into the next.
std::vector<Call> calls;
// An empty answer is a success with no bytes, which the engine prints as the "<command path>: ok"
// line.
platform::Result<std::string> answer = std::string();

platform::Result<std::string> fakeRequest(const platform::Context& ctx, const Runtime&, std::string_view method,
                                          std::string_view path, std::string_view body, const HeaderMap* extra) {
  Call c{std::string(method), std::string(path), std::string(body), extra != nullptr, extra ? *extra : HeaderMap{},
         ctx.deadline};
  calls.push_back(c);
  return answer;
}

// Positional fields follow Settings: helpWidth, bodyFileUsage, idempotencyKey, request and, for
// kIdentity only, nonJsonAnswer; kPlain and kKeyed differ just in width and the idempotency key.
constexpr Settings kPlain{26, "path to a file with the raw JSON body ('-' for stdin)", false, &fakeRequest};
constexpr Settings kKeyed{30, "path to a file with the raw JSON body ('-' for stdin)", true, &fakeRequest};
constexpr Settings kIdentity{22, "path to a file containing the raw JSON request body ('-' for stdin)", false,
                             &fakeRequest, "Morix returned non-JSON response"};

// Each row is verb, method, path template, whether a body is sent, help text; together they cover
// one identifier, three identifiers plus a body, a verb longer than any help column, a POST
// without body and a body without identifiers.
constexpr Op kOps[] = {
    {"get", "GET", "/v1/things/{thing}", false, "Get a thing"},
    {"update-key", "PUT", "/v1/things/{thing}/{bucket}/{key}", true, "Update a key"},
    {"identity-blacklist-snapshot.signed-list", "GET", "/v1/snap", false, "GET /v1/snap"},
    {"reconcile", "POST", "/v1/things/{thing}/reconcile", false, "Force reconcile"},
    {"create", "POST", "/v1/things", true, "Create a thing"},
};

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls.clear();
    answer = std::string();
  }
  // The reader lives only for this call; the Engine keeps its default timeout and 64 MiB body
  // limit.
  int run(const Settings& s, const Args& args, const std::string& stdinText = "") {
    out.clear();
    err.clear();
    platform::StringReader in(stdinText);
    Engine engine{&s, &in};
    return dispatchOps(engine, platform::Context::Background(), "zelk twins", kOps, args, Runtime{}, out, err);
  }
  std::string help(const Settings& s) {
    StringWriter w;
    writeOpsHelp(s, w, "zelk twins", kOps);
    return w.str();
  }
  StringWriter out, err;
};

// Help lines pad the verb so help texts line up; the verb longer than the column is followed by a
// single space, and each help text is followed by the operation's synopsis.
TEST_F(OpsTest, HelpTextPerExtension) {
  EXPECT_EQ(help(kPlain),
            "zelk twins\n"
            "\n"
            "Usage:\n"
            "  zelk twins <subcommand> [flags]\n"
            "\n"
            "Subcommands:\n"
            "  get                        Get a thing --thing <id>\n"
            "  update-key                 Update a key --thing <id> --bucket <id> --key <id> [--body <json> | "
            "--body-file <path>]\n"
            "  identity-blacklist-snapshot.signed-list GET /v1/snap\n"
            "  reconcile                  Force reconcile --thing <id>\n"
            "  create                     Create a thing [--body <json> | --body-file <path>]\n"
            "\n");
  // The keyed settings widen the column to 30 and add the optional idempotency-key choice after
  // the body pair on body operations only.
  EXPECT_NE(help(kKeyed).find("  create                         Create a thing [--body <json> | --body-file "
                              "<path>] [--idempotency-key <key>]\n"),
            std::string::npos);
  EXPECT_NE(help(kIdentity).find("  get                    Get a thing --thing <id>\n"), std::string::npos);
}

TEST_F(OpsTest, HelpWords) {
  // No words, or any help word first, prints the group help to out with status 0; words after
  // "help" are ignored.
  for (const Args& args : {Args{}, Args{"-h"}, Args{"help"}, Args{"--help"}, Args{"help", "get"}}) {
    EXPECT_EQ(run(kPlain, args), 0);
    EXPECT_EQ(out.str(), help(kPlain));
    EXPECT_EQ(err.str(), "");
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(OpsTest, UnknownSubcommand) {
  // A single-dash "-help" is not a help word, verbs match case-sensitively, and the unknown word
  // is quoted with escapes, so a line feed shows as \n.
  for (const auto& [word, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"-help", "\"-help\""}, {"Get", "\"Get\""}, {"x\ny", "\"x\\ny\""}}) {
    EXPECT_EQ(run(kPlain, {word, "--thing", "t"}), 2);
    EXPECT_EQ(out.str(), "");
    // The help follows the message on the error stream, not the output stream.
    EXPECT_EQ(err.str(), "zelk twins: unknown subcommand " + quoted + "\n\n" + help(kPlain));
  }
  EXPECT_TRUE(calls.empty());
}

// A two-level group: its resources out of order, so that the help's sorting
// shows.
constexpr Op kAlphaOps[] = {{"list", "GET", "/v1/alphas", false, "List alphas"}};
// Resources are listed out of byte order so that the sorted help (alpha before things) shows.
constexpr Resource kResources[] = {{"things", kOps}, {"alpha", kAlphaOps}};
constexpr std::string_view kFleetAliases[] = {"fl"};
constexpr ResourceGroupTable kFleet{"fleet", kFleetAliases, "Fleet commands.", Packed<kResources>, "ZELK fleet"};

TEST_F(OpsTest, TwoLevelGroupHelpUnknownResourceAndDispatch) {
  resourceGroup group(kFleet, kPlain);
  EXPECT_EQ(group.Name(), "fleet");
  EXPECT_EQ(group.Aliases(), std::vector<std::string>{"fl"});
  EXPECT_EQ(group.HelpShort(), "Fleet commands.");
  const std::string fleetHelp =
      "ZELK fleet\n\nUsage:\n  zelk fleet <resource> <subcommand> [flags]\n  zelk fleet <resource> help\n\n"
      "Resources:\n  alpha\n  things\n\n";
  EXPECT_EQ(ResourcesHelp(kFleet), fleetHelp);
  auto runGroup = [&](const Args& args) {
    out.clear();
    err.clear();
    return group.Run(platform::Context::Background(), args, Runtime{}, out, err);
  };
  // "help things" still prints the group's resource help, not the resource's operation help.
  for (const Args& args : {Args{}, Args{"-h"}, Args{"help"}, Args{"--help"}, Args{"help", "things"}}) {
    EXPECT_EQ(runGroup(args), 0);
    EXPECT_EQ(out.str(), fleetHelp);
    EXPECT_EQ(err.str(), "");
  }
  // Resource words match exactly and case-sensitively, so a singular "thing" or capitalised
  // "Alpha" is refused with status 2.
  for (const auto& [word, quoted] :
       std::vector<std::pair<std::string, std::string>>{{"thing", "\"thing\""}, {"Alpha", "\"Alpha\""}}) {
    EXPECT_EQ(runGroup({word, "get"}), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "zelk fleet: unknown resource " + quoted + "\n\n" + fleetHelp);
  }
  EXPECT_TRUE(calls.empty());

  // The words after the resource go to the engine, under the resource's path.
  EXPECT_EQ(runGroup({"things"}), 0);
  // A resource word alone prints that resource's operation help, under the group path extended by
  // the resource word.
  EXPECT_EQ(out.str(), OpsHelp(kPlain, "zelk fleet things", kOps));
  EXPECT_EQ(runGroup({"things", "get", "--thing", "t1"}), 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/things/t1");
  EXPECT_EQ(out.str(), "zelk fleet things get: ok\n");
  EXPECT_EQ(runGroup({"alpha", "nope"}), 2);
  // rfind at position 0 checks that the error starts with the message; the help after it is not
  // compared.
  EXPECT_EQ(err.str().rfind("zelk fleet alpha: unknown subcommand \"nope\"\n\n", 0), 0u);
}

// The usage block lists flags sorted by name, each as "-name string" with its usage on a
// tab-indented line; kPlain defines no idempotency-key flag.
const char* kUpdateUsage =
    "Usage of zelk twins update-key:\n"
    "  -body string\n"
    "    \traw JSON request body\n"
    "  -body-file string\n"
    "    \tpath to a file with the raw JSON body ('-' for stdin)\n"
    "  -bucket string\n"
    "    \trequired: bucket identifier\n"
    "  -key string\n"
    "    \trequired: key identifier\n"
    "  -thing string\n"
    "    \trequired: thing identifier\n";

// These cases cover three dashes, a flag with an empty name, an undefined name, idempotency-key
// under kPlain and a trailing flag with no value; -h, --help and -help=1 print the usage alone yet
// still return 2.
TEST_F(OpsTest, FlagErrorsPrintMessageAndUsage) {
  struct Case {
    Args args;
    std::string message;  // empty: usage alone
  } cases[] = {
      {{"update-key", "---thing", "t"}, "bad flag syntax: ---thing"},
      {{"update-key", "-=x"}, "bad flag syntax: -=x"},
      {{"update-key", "--=x"}, "bad flag syntax: --=x"},
      {{"update-key", "--thing_id", "t"}, "flag provided but not defined: -thing_id"},
      {{"update-key", "--idempotency-key", "k"}, "flag provided but not defined: -idempotency-key"},
      {{"update-key", "--thing", "t", "--key"}, "flag needs an argument: -key"},
      {{"update-key", "-h"}, ""},
      {{"update-key", "--help"}, ""},
      {{"update-key", "-help=1"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(kPlain, c.args), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), (c.message.empty() ? "" : c.message + "\n") + kUpdateUsage);
  }
  EXPECT_TRUE(calls.empty());
}

// The flag set of an operation as data: what the parser defines, what the
// usage block and the group help show, and what the generated documents read.
TEST(OperationFlagsTest, IdentifiersThenBodyFlagsOfTheExtension) {
  struct Want {
    std::string_view name, value;
    std::string usage;
    FlagPresence presence;
  };
  const std::string plainFile = "path to a file with the raw JSON body ('-' for stdin)";
  const std::string keyUsage =
      "Idempotency-Key header (required by some writes, e.g. licensing request-decision); a random key is "
      "generated if omitted";
  struct Case {
    const Settings* settings;
    const Op* op;
    std::vector<Want> flags;
    std::string synopsis;
  } cases[] = {
      {&kPlain, &kOps[0], {{"thing", "<id>", "required: thing identifier", FlagPresence::kRequired}},
       " --thing <id>"},
      {&kPlain, &kOps[2], {}, ""},
      {&kPlain, &kOps[4],
       {{"body", "<json>", "raw JSON request body", FlagPresence::kEitherOf},
        {"body-file", "<path>", plainFile, FlagPresence::kEitherOf}},
       " [--body <json> | --body-file <path>]"},
      {&kKeyed, &kOps[1],
       {{"thing", "<id>", "required: thing identifier", FlagPresence::kRequired},
        {"bucket", "<id>", "required: bucket identifier", FlagPresence::kRequired},
        {"key", "<id>", "required: key identifier", FlagPresence::kRequired},
        {"body", "<json>", "raw JSON request body", FlagPresence::kEitherOf},
        {"body-file", "<path>", plainFile, FlagPresence::kEitherOf},
        {"idempotency-key", "<key>", keyUsage, FlagPresence::kOptional}},
       " --thing <id> --bucket <id> --key <id> [--body <json> | --body-file <path>] [--idempotency-key <key>]"},
  };
  // Each case compares the engine's flag list field by field and then the synopsis built from it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op->verb));
    const std::vector<OpFlag> got = OperationFlags(*c.settings, *c.op);
    ASSERT_EQ(got.size(), c.flags.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.flags[i].name);
      EXPECT_EQ(got[i].value, c.flags[i].value);
      EXPECT_EQ(got[i].usage, c.flags[i].usage);
      EXPECT_EQ(got[i].presence, c.flags[i].presence);
    }
    EXPECT_EQ(Synopsis(got), c.synopsis);
  }
}

// The parser defines exactly the listed flags: -h after the verb prints the
// usage block made of them, sorted by name.
TEST_F(OpsTest, UsageBlockIsTheOperationFlagSet) {
  // For every settings and operation pair the expected usage block is rebuilt from OperationFlags
  // sorted by name, so the parser and the flag list cannot drift apart.
  for (const Settings* s : {&kPlain, &kKeyed, &kIdentity}) {
    for (const Op& op : kOps) {
      std::map<std::string, std::string> sorted;
      for (const OpFlag& f : OperationFlags(*s, op)) sorted.emplace(f.name, f.usage);
      std::string want = "Usage of zelk twins " + std::string(op.verb) + ":\n";
      for (const auto& [name, usage] : sorted) want += "  -" + name + " string\n    \t" + usage + "\n";
      EXPECT_EQ(run(*s, {std::string(op.verb), "-h"}), 2);
      EXPECT_EQ(err.str(), want) << op.verb;
    }
  }
}

TEST_F(OpsTest, BodyFlagIsUndefinedWithoutBody) {
  // reconcile sends no body, so --body is undefined even under the keyed settings and the usage
  // block shows only --thing.
  EXPECT_EQ(run(kKeyed, {"reconcile", "--thing", "t", "--body", "{}"}), 2);
  EXPECT_EQ(err.str(),
            "flag provided but not defined: -body\n"
            "Usage of zelk twins reconcile:\n"
            "  -thing string\n"
            "    \trequired: thing identifier\n");
}

// Identifiers are checked in path order; a value that is empty or only whitespace counts as
// missing, and flag parsing stops at the first non-flag word or "--", so later flags are never
// read.
TEST_F(OpsTest, MissingIdentifiersInPathOrder) {
  struct Case {
    Args args;
    std::string missing;
  } cases[] = {
      {{"update-key"}, "thing"},
      {{"update-key", "--key", "k"}, "thing"},
      {{"update-key", "--thing", "t", "--key", "k"}, "bucket"},
      {{"update-key", "--thing=", "--bucket", "b", "--key", "k"}, "thing"},
      {{"update-key", "--thing", " \t", "--bucket", "b", "--key", "k"}, "thing"},
      {{"get", "extra", "--thing", "7"}, "thing"},  // words after a non-flag word are ignored
      {{"get", "--", "--thing", "7"}, "thing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(kPlain, c.args), 2);
    EXPECT_EQ(err.str(), "zelk twins " + c.args[0] + ": --" + c.missing + " is required\n");
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(OpsTest, PathFillingEscapesAndTrims) {
  // Values are trimmed, then escaped as one segment: '/', space, '?', braces and '%' become
  // percent escapes, and a value starting with '-' is still taken as the value of "--key".
  EXPECT_EQ(run(kPlain, {"update-key", "-thing", " a/b c ", "--bucket=x?y", "--key", "-k{key}%"}), 0);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].path, "/v1/things/a%2Fb%20c/x%3Fy/-k%7Bkey%7D%25");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(out.str(), "zelk twins update-key: ok\n");
  // Under kPlain no header map is passed, and a context deadline is always set.
  EXPECT_FALSE(calls[0].hasExtra);
  ASSERT_TRUE(calls[0].deadline.has_value());
}

TEST_F(OpsTest, LastValueWinsAndKeptCharactersStay) {
  // The last of repeated flags wins, and the letters, digits and "-._~$&+:=@" pass unescaped.
  EXPECT_EQ(run(kPlain, {"get", "--thing", "x", "--thing", "AZaz09-._~$&+:=@"}), 0);
  EXPECT_EQ(calls.at(0).path, "/v1/things/AZaz09-._~$&+:=@");
}

TEST_F(OpsTest, BodySources) {
  char tmpl[] = "/tmp/zelk-body-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(tmpl) << "not json, sent as read";

  EXPECT_EQ(run(kPlain, {"create", "--body", " {\"a\": 1} "}), 0);
  EXPECT_EQ(calls.back().body, " {\"a\": 1} ");
  // --body-file wins over --body, so the invalid --body is never checked, and file contents are
  // sent without JSON validation.
  EXPECT_EQ(run(kPlain, {"create", "--body", "{bad", "--body-file", tmpl}), 0);
  EXPECT_EQ(calls.back().body, "not json, sent as read");
  EXPECT_EQ(run(kPlain, {"create", "--body-file", "-"}, "[1,2]"), 0);
  EXPECT_EQ(calls.back().body, "[1,2]");
  // A body that is only whitespace is sent as an empty body.
  EXPECT_EQ(run(kPlain, {"create", "--body", "  "}), 0);
  EXPECT_EQ(calls.back().body, "");
  EXPECT_EQ(run(kPlain, {"create"}), 0);
  EXPECT_EQ(calls.back().body, "");
  // A --body-file value that is only whitespace counts as absent, so --body is used.
  EXPECT_EQ(run(kPlain, {"create", "--body-file", " ", "--body", "{}"}), 0);
  EXPECT_EQ(calls.back().body, "{}");
  // An escape of half a surrogate pair is well-formed JSON.
  EXPECT_EQ(run(kPlain, {"create", "--body", R"({"name":"x\ud83d"})"}), 0) << err.str();
  EXPECT_EQ(calls.back().body, R"({"name":"x\ud83d"})");
  // So is a number whose exponent needs more than 32 bits.
  for (const char* body : {R"({"n":1e2147483648})", R"([-1e-99999999999, 0E+4294967296])"}) {
    EXPECT_EQ(run(kPlain, {"create", "--body", body}), 0) << err.str();
    EXPECT_EQ(calls.back().body, body);
  }
  size_t before = calls.size();

  // A --body value is validated as JSON; "OK" fails with status 2 before any request.
  EXPECT_EQ(run(kPlain, {"create", "--body", "OK"}), 2);
  EXPECT_EQ(err.str(), "zelk twins create: --body is not valid JSON\n");
  EXPECT_EQ(run(kPlain, {"create", "--body-file", "/nonexistent/zelk-body"}), 2);
  EXPECT_EQ(err.str(), "zelk twins create: open /nonexistent/zelk-body: no such file or directory\n");
  EXPECT_EQ(calls.size(), before);
  std::remove(tmpl);
}

TEST_F(OpsTest, IdempotencyKeyOnKeyedBodyOperations) {
  // A generated key is 41 characters: the 9-character prefix and 32 lower-case hex digits, fresh
  // on each run.
  EXPECT_EQ(run(kKeyed, {"create"}), 0);
  ASSERT_TRUE(calls.back().hasExtra);
  std::string k1 = calls.back().extra.at("Idempotency-Key");
  EXPECT_EQ(k1.size(), 41u);
  EXPECT_EQ(k1.substr(0, 9), "zelk-cli-");
  EXPECT_EQ(k1.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  EXPECT_EQ(run(kKeyed, {"create", "--body", "{}"}), 0);
  EXPECT_NE(calls.back().extra.at("Idempotency-Key"), k1);
  // A given key is trimmed; operations without a body, and the unkeyed settings, pass no header
  // map.
  EXPECT_EQ(run(kKeyed, {"create", "--idempotency-key", "  mine  "}), 0);
  EXPECT_EQ(calls.back().extra.at("Idempotency-Key"), "mine");
  EXPECT_EQ(run(kKeyed, {"get", "--thing", "t"}), 0);
  EXPECT_FALSE(calls.back().hasExtra);
  EXPECT_EQ(run(kPlain, {"create"}), 0);
  EXPECT_FALSE(calls.back().hasExtra);
}

TEST_F(OpsTest, OutcomePrinting) {
  // The error text keeps its own trailing line feed and the engine adds one after the command path
  // and message, hence the doubled line feed.
  answer = platform::Error{"tarnel request failed: HTTP 404: {\"error\":\"nope\"}\n"};
  EXPECT_EQ(run(kPlain, {"get", "--thing", "t"}), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "zelk twins get: tarnel request failed: HTTP 404: {\"error\":\"nope\"}\n\n");
  // A JSON answer is re-printed with keys sorted and two-space indentation; under kPlain an answer
  // that is not JSON is printed unchanged.
  answer = std::string("{\"b\": 1, \"a\": []}");
  EXPECT_EQ(run(kPlain, {"get", "--thing", "t"}), 0);
  EXPECT_EQ(out.str(), "{\n  \"a\": [],\n  \"b\": 1\n}\n");
  answer = std::string("plain text");
  EXPECT_EQ(run(kPlain, {"get", "--thing", "t"}), 0);
  EXPECT_EQ(out.str(), "plain text\n");
}

TEST_F(OpsTest, BodiesAreBoundedWhereverTheyComeFrom) {
  const Engine defaults{&kPlain, nullptr};
  EXPECT_EQ(defaults.maxBody, size_t{64} << 20);  // the program's limit

  char tmpl[] = "/tmp/zelk-body-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // atLimit is exactly kLimit bytes: two quotes around kLimit - 2 letters, so a body of the
  // limit's size is accepted from a file or stdin.
  constexpr size_t kLimit = 3 << 10;
  const std::string atLimit = "\"" + std::string(kLimit - 2, 'x') + "\"";
  std::ofstream(tmpl, std::ios::binary) << atLimit;
  auto runLimited = [&](const Args& args, const std::string& stdinText = "") {
    out.clear();
    err.clear();
    platform::StringReader in(stdinText);
    Engine engine{&kPlain, &in};
    engine.maxBody = kLimit;
    return dispatchOps(engine, platform::Context::Background(), "zelk twins", kOps, args, Runtime{}, out, err);
  };
  EXPECT_EQ(runLimited({"create", "--body-file", tmpl}), 0) << err.str();
  EXPECT_EQ(calls.back().body, atLimit);
  EXPECT_EQ(runLimited({"create", "--body-file", "-"}, atLimit), 0) << err.str();
  EXPECT_EQ(calls.back().body, atLimit);
  calls.clear();

  // Appending one byte makes the file kLimit + 1 bytes, just past the limit.
  std::ofstream(tmpl, std::ios::binary | std::ios::app) << ' ';
  EXPECT_EQ(runLimited({"create", "--body-file", tmpl}), 2);
  EXPECT_EQ(err.str(), "zelk twins create: read " + std::string(tmpl) + ": larger than the 3 KiB limit\n");
  EXPECT_EQ(runLimited({"create", "--body-file", "-"}, atLimit + " "), 2);
  // Standard input is named /dev/stdin in the message; /dev/zero is read until the limit and
  // refused rather than read forever.
  EXPECT_EQ(err.str(), "zelk twins create: read /dev/stdin: larger than the 3 KiB limit\n");
  EXPECT_EQ(runLimited({"create", "--body-file", "/dev/zero"}), 2);
  EXPECT_EQ(err.str(), "zelk twins create: read /dev/zero: larger than the 3 KiB limit\n");
  // The program's own limit, on a device that never ends.
  EXPECT_EQ(run(kPlain, {"create", "--body-file", "/dev/zero"}), 2);
  EXPECT_EQ(err.str(), "zelk twins create: read /dev/zero: larger than the 64 MiB limit\n");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(out.str(), "");
  std::remove(tmpl);
}

// A failed write to out turns any outcome into status 1 with one line on err, whether the answer
// was empty, JSON or plain text.
TEST_F(OpsTest, AnOutcomeThatCannotBeWrittenIsAFailure) {
  platform::FailingWriter bad;
  platform::StringReader in("");
  Engine engine{&kPlain, &in};
  for (const std::string& a : {std::string(), std::string("{\"a\": 1}"), std::string("plain text")}) {
    answer = a;
    err.clear();
    EXPECT_EQ(dispatchOps(engine, platform::Context::Background(), "zelk twins", kOps, {"get", "--thing", "t"},
                          Runtime{}, bad, err),
              1);
    EXPECT_EQ(err.str(), "zelk twins get: write output: write failed\n");
  }
  // Help asked for is a result like the others.
  for (const Args& words : {Args{}, Args{"help"}, Args{"-h"}, Args{"--help"}}) {
    err.clear();
    EXPECT_EQ(dispatchOps(engine, platform::Context::Background(), "zelk twins", kOps, words, Runtime{}, bad, err), 1);
    EXPECT_EQ(err.str(), "zelk twins: write output: write failed\n");
  }
}

// Under kIdentity a lone surrogate escape is re-encoded rather than refused, an out-of-range
// number prints as received, and trailing data or very deep nesting is refused with the settings'
// message.
TEST_F(OpsTest, AnswersThatMustBeJson) {
  // Read once, as it is printed: what is no JSON is refused before a byte
  // is written; JSON that cannot be re-encoded prints as it came.
  struct Case {
    std::string answer;
    int status;
    std::string out, err;
  } cases[] = {
      {"{\"b\": 1, \"a\": \"\\ud83d\"}", 0, "{\n  \"a\": \"\xEF\xBF\xBD\",\n  \"b\": 1\n}\n", ""},
      {"[1e400]", 0, "[1e400]\n", ""},
      {"plain text", 1, "", "zelk twins get: Morix returned non-JSON response\n"},
      {"{\"a\": 1} {}", 1, "", "zelk twins get: Morix returned non-JSON response\n"},
      {std::string(100000, '['), 1, "", "zelk twins get: Morix returned non-JSON response\n"},
  };
  for (const auto& c : cases) {
    answer = c.answer;
    EXPECT_EQ(run(kIdentity, {"get", "--thing", "t"}), c.status) << c.answer.substr(0, 40);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(NewIdempotencyKeyTest, FormAndFreshness) {
  // Two keys from the default environment differ and both have the 41-character form.
  std::string a = newIdempotencyKey(platform::DefaultEnv()), b = newIdempotencyKey(platform::DefaultEnv());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 41u);
}

// With random bytes the key is the prefix and their lower-case hex; with none, it is the prefix
// and the environment clock as a UTC timestamp with nanoseconds.
TEST(NewIdempotencyKeyTest, FromTheEnvsRandomSourceElseItsClock) {
  testing::FakeEnv env;
  env.random = std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  EXPECT_EQ(newIdempotencyKey(env), "zelk-cli-00112233445566778899aabbccddeeff");
  env.random.clear();  // no random source
  env.now = platform::Timestamp{1784867748, 123456789, 0};
  EXPECT_EQ(newIdempotencyKey(env), "zelk-cli-20260724T043548.123456789Z");
}

// Each occurrence of a repeated placeholder gets the same value, and *missing stays empty when
// every identifier is present.
TEST(FillPathTest, ReplacesEveryOccurrence) {
  std::string missing;
  EXPECT_EQ(fillPath("/a/{x}/b/{x}", {{"x", "1"}}, &missing), "/a/1/b/1");
  EXPECT_EQ(missing, "");
}

}  // namespace
}  // namespace zelk::ops
