/*
 * Checks the gateway's command-line parsing against fixed tables: defaults, each flag in its
 * separate and '=' forms, the order of secret files, accepted and refused listen addresses, and
 * the exact text of usage errors. It also ties the parser to its documentation by requiring
 * HelpText and the zelk-gateway.1 manual page under ZELK_SOURCE_DIR to name every flag, the error
 * codes and the secret variables. Each test calls ParseCommandLine or ParseListen directly and
 * shares no state with the others.
 */
#include "gateway/options.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/support/process.h"

namespace zelk::gateway {
namespace {

TEST(GatewayOptions, Defaults) {
  auto cl = ParseCommandLine({});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->listen.Text(), "127.0.0.1:80");
  EXPECT_EQ(cl->dataPath, "");
  EXPECT_FALSE(cl->quiet);
  EXPECT_FALSE(cl->exchange.trustAnySubject);
  EXPECT_TRUE(cl->keys.tokens.empty());
}

TEST(GatewayOptions, EveryFlagInBothForms) {
  // The access key values check that the ID ends at the first colon: "AK1:s:with:colons" must give
  // ID AK1 and secret s:with:colons. Using both forms for --token and --audience also checks that
  // repeated flags append in order.
  auto cl = ParseCommandLine({"--listen", "localhost:8080", "--data=/tmp/x.db", "--seed", "s.json", "--token", "t1",
                              "--token=t2", "--access-key", "AK1:s:with:colons", "--access-key=AK2:s2",
                              "--trust-subject-token", "sub1", "--trust-any-subject", "--audience", "aud1",
                              "--audience=aud2", "--quiet"});
  ASSERT_TRUE(cl) << cl.error().message;
  EXPECT_EQ(cl->listen.Text(), "127.0.0.1:8080");
  EXPECT_EQ(cl->dataPath, "/tmp/x.db");
  EXPECT_EQ(cl->seedPath, "s.json");
  EXPECT_FALSE(cl->exportState);
  EXPECT_EQ(cl->keys.tokens, (std::vector<std::string>{"t1", "t2"}));
  ASSERT_EQ(cl->keys.accessKeys.size(), 2u);
  EXPECT_EQ(cl->keys.accessKeys[0], (std::pair<std::string, std::string>{"AK1", "s:with:colons"}));
  EXPECT_EQ(cl->keys.accessKeys[1], (std::pair<std::string, std::string>{"AK2", "s2"}));
  EXPECT_EQ(cl->exchange.trustedSubjects, (std::vector<std::string>{"sub1"}));
  EXPECT_TRUE(cl->exchange.trustAnySubject);
  EXPECT_EQ(cl->exchange.audiences, (std::vector<std::string>{"aud1", "aud2"}));
  EXPECT_TRUE(cl->quiet);
  EXPECT_TRUE(ParseCommandLine({"-h"})->help);
  EXPECT_TRUE(ParseCommandLine({"--help"})->help);
  EXPECT_TRUE(ParseCommandLine({"--version"})->version);
  // --export combined with --data and --seed is accepted; only --listen conflicts with it.
  auto exporting = ParseCommandLine({"--export", "--data", "/tmp/x.db", "--seed=s.json"});
  ASSERT_TRUE(exporting);
  EXPECT_TRUE(exporting->exportState);
  EXPECT_EQ(exporting->seedPath, "s.json");
  EXPECT_TRUE(ParseCommandLine({"--openapi"})->openapi);
  EXPECT_FALSE(ParseCommandLine({})->openapi);
}

// The file forms are named on the command line and read later (LoadSecrets),
// in the order given, beside the flags' own secrets.
TEST(GatewayOptions, SecretFilesAreNamedInOrder) {
  // The inline --token between the file flags goes to keys.tokens, not secretFiles. So exactly
  // four files are expected, and the repeated --token-file keeps both paths in their order.
  auto cl = ParseCommandLine({"--token-file", "/run/t1", "--access-key-file=/run/k", "--token", "tok",
                              "--trust-subject-token-file", "/run/s", "--token-file=/run/t2"});
  ASSERT_TRUE(cl) << cl.error().message;
  ASSERT_EQ(cl->secretFiles.size(), 4u);
  const std::pair<SecretKind, const char*> expected[] = {{SecretKind::kToken, "/run/t1"},
                                                          {SecretKind::kAccessKey, "/run/k"},
                                                          {SecretKind::kTrustedSubject, "/run/s"},
                                                          {SecretKind::kToken, "/run/t2"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(cl->secretFiles[i].kind, expected[i].first) << i;
    EXPECT_EQ(cl->secretFiles[i].path, expected[i].second) << i;
  }
  EXPECT_EQ(cl->keys.tokens, std::vector<std::string>{"tok"});
}

TEST(GatewayOptions, ListenAddresses) {
  struct Case {
    const char* text;
    const char* parsed;  // nullptr: refused
  };
  // The refused cases cover a missing port, an empty port, 65536, a negative port, trailing
  // garbage after the port, a host name, an unbracketed IPv6 address and brackets around a
  // non-address.
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:0"},   {"0.0.0.0:80", "0.0.0.0:80"},   {"[::1]:8080", "[::1]:8080"},
      {"localhost:65535", "127.0.0.1:65535"}, {"127.0.0.1", nullptr},   {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},     {"127.0.0.1:-1", nullptr},      {"127.0.0.1:80x", nullptr},
      {"example.com:80", nullptr},      {"::1:80", nullptr},            {"[nope]:80", nullptr},
  };
  for (const Case& c : cases) {
    auto a = ParseListen(c.text);
    if (c.parsed) {
      ASSERT_TRUE(a) << c.text << ": " << a.error().message;
      EXPECT_EQ(a->Text(), c.parsed);
    } else {
      ASSERT_FALSE(a) << c.text;
      // Every refusal must carry the shared prefix, whatever the reason.
      EXPECT_TRUE(a.error().message.starts_with("--listen wants HOST:PORT")) << a.error().message;
    }
  }
}

TEST(GatewayOptions, UsageErrorsAreOneLineWithoutSecrets) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The secret-looking values here contain the words secret or hidden, so any message that echoed
  // a value would fail the two find checks below. The expected access key message spells SECRET in
  // capitals, which the case-sensitive search does not match.
  const Case cases[] = {
      {{"--bogus"}, "unknown flag --bogus (see zelk-gateway --help)"},
      {{"-x"}, "unexpected argument \"-x\" (see zelk-gateway --help)"},
      {{"serve"}, "unexpected argument \"serve\" (see zelk-gateway --help)"},
      {{"--token"}, "--token needs a value"},
      {{"--token="}, "--token must not be empty"},
      {{"--access-key", "AK1-secret-without-colon"}, "--access-key wants ID:SECRET, both non-empty"},
      {{"--access-key=:hidden-secret"}, "--access-key wants ID:SECRET, both non-empty"},
      {{"--quiet=yes"}, "--quiet takes no value"},
      {{"--data", ""}, "--data needs a file path"},
      {{"--seed="}, "--seed needs a file path"},
      {{"--export=yes"}, "--export takes no value"},
      {{"--export", "--listen", "127.0.0.1:0"},
       "--export writes the state out and serves nothing: it takes no --listen"},
      {{"--token-file"}, "--token-file needs a value"},
      {{"--token-file="}, "--token-file needs a file path"},
      {{"--access-key-file", ""}, "--access-key-file needs a file path"},
      {{"--trust-subject-token-file"}, "--trust-subject-token-file needs a value"},
      {{"--trust-subject-token="}, "--trust-subject-token must not be empty"},
      {{"--token", "hidden\x01secret"}, "--token holds a control character"},
      {{"--openapi=yes"}, "--openapi takes no value"},
      {{"--tokens-file", "x"}, "unknown flag --tokens-file (see zelk-gateway --help)"},
  };
  for (const Case& c : cases) {
    auto cl = ParseCommandLine(c.args);
    ASSERT_FALSE(cl) << c.message;
    EXPECT_EQ(cl.error().message, c.message);
    EXPECT_EQ(cl.error().message.find("secret"), std::string::npos);
    EXPECT_EQ(cl.error().message.find("hidden"), std::string::npos);
  }
}

// Every flag of the parser is in the help and on the manual page.
TEST(GatewayOptions, HelpAndManualPageNameEveryFlag) {
  std::string help = HelpText();
  std::string page = zelk::testing::ReadFileOrDie(std::string(ZELK_SOURCE_DIR) + "/docs/man/zelk-gateway.1");
  for (const char* flag : {"--listen", "--data", "--seed", "--export", "--token", "--access-key",
                           "--trust-subject-token", "--token-file", "--access-key-file", "--trust-subject-token-file",
                           "--trust-any-subject", "--audience", "--quiet", "--openapi", "--version", "--help"}) {
    // The trailing space keeps a longer flag from satisfying a shorter one: "--token" must appear
    // as "--token ", which "--token-file PATH" does not contain.
    EXPECT_NE(help.find(std::string(flag) + " "), std::string::npos) << flag;
    // On the roff page hyphens are written \- and the flag must be set in bold, so --data is
    // looked for as \fB\-\-data\fR.
    std::string roff = std::regex_replace(std::string(flag), std::regex("-"), "\\-");
    EXPECT_NE(page.find("\\fB" + roff + "\\fR"), std::string::npos) << flag;
    std::string name = std::string(flag).substr(2);
    // These are the parser's flag-only names plus help. They are skipped because, given alone,
    // they parse without error.
    if (name == "help" || name == "version" || name == "quiet" || name == "trust-any-subject" || name == "openapi" ||
        name == "export") {
      continue;
    }
    // Flags that take a value accept it.
    EXPECT_FALSE(ParseCommandLine({flag}));
  }
  // The manual page must mention each of these error codes somewhere in its text.
  for (const char* code : {"unknown_route", "method_not_allowed", "not_found", "bad_request", "unauthorized",
                           "forbidden", "conflict"}) {
    EXPECT_NE(page.find(code), std::string::npos) << code;
  }
  // And every variable of the secrets.
  for (const SecretForm& f : kSecretForms) {
    // Each secret environment variable listed in kSecretForms must appear in the help text and in
    // bold on the manual page.
    EXPECT_NE(help.find(f.variable), std::string::npos) << f.variable;
    EXPECT_NE(page.find("\\fB" + std::string(f.variable) + "\\fR"), std::string::npos) << f.variable;
  }
}

}  // namespace
}  // namespace zelk::gateway
