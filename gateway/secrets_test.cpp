// Secrets from files and variables: the file format, the variable format,
// what is refused (never with the secret in the message) and the warning
// for a file others may read.
#include "gateway/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/fake_env.h"
#include "tests/support/process.h"

namespace zelk::gateway {
namespace {

using zelk::testing::FakeEnv;
using zelk::testing::TempDir;
using zelk::testing::WriteFileOrDie;

TEST(GatewaySecrets, FileLines) {
  struct Case {
    const char* text;
    std::vector<std::pair<size_t, std::string>> entries;  // line, entry
  };
  const Case cases[] = {
      {"", {}},
      {"tok1", {{1, "tok1"}}},
      {"tok1\ntok2\n", {{1, "tok1"}, {2, "tok2"}}},
      {"tok1\r\ntok2\r\n", {{1, "tok1"}, {2, "tok2"}}},
      {"\n\n  \t\ntok3\n", {{4, "tok3"}}},
      {"# the CI's tokens\n  # indented comment\ntok1 # not a comment\n", {{3, "tok1 # not a comment"}}},
      {"  tok1\t \n", {{1, "tok1"}}},
      {"a b c\n", {{1, "a b c"}}},
      {"\xEF\xBB\xBFtok1\n", {{1, "tok1"}}},
      {"AK1:s:with:colons\n", {{1, "AK1:s:with:colons"}}},
  };
  for (const Case& c : cases) {
    std::vector<SecretLine> got = SecretFileEntries(c.text);
    // The sizes are asserted before the loop indexes c.entries by got's index, so a short result
    // stops the case instead of reading past the expected list.
    ASSERT_EQ(got.size(), c.entries.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].line, c.entries[i].first) << c.text;
      EXPECT_EQ(got[i].text, c.entries[i].second) << c.text;
    }
  }
}

// A variable's value splits on any run of space, tab, CR or LF, so a value that is empty or only
// blanks gives no entry.
TEST(GatewaySecrets, VariableWords) {
  struct Case {
    const char* value;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"t1", {"t1"}},
      {"t1 t2", {"t1", "t2"}},
      {"\tt1\n\nt2\r\n t3 ", {"t1", "t2", "t3"}},
      {"AK1:s1,AK2:s2", {"AK1:s1,AK2:s2"}},  // a comma is part of a secret
  };
  for (const Case& c : cases) EXPECT_EQ(SecretVariableEntries(c.value), c.entries) << c.value;
}

// Gathers everything one LoadSecrets call fills in, so each test can check keys, exchange policy,
// warnings and status together.
struct Loaded {
  Keys keys;
  ExchangePolicy exchange;
  std::vector<std::string> warnings;
  // A set status is a refusal: the tests assert it false on success and read its message through
  // -> on failure.
  platform::Status status;
};

Loaded load(const std::vector<SecretFile>& files, const FakeEnv& env) {
  Loaded l;
  l.status = LoadSecrets(files, env, Secrets{&l.keys, &l.exchange}, &l.warnings);
  return l;
}

// Entries add up in order: each file in the order given, then the variables. The tokens file is
// listed twice, so its two tokens appear twice; nothing is deduplicated. An access key splits at
// its first colon only, so "AK2:two:with:colons" gives the id AK2 and the secret
// "two:with:colons".
TEST(GatewaySecrets, FilesAndVariablesAddUp) {
  TempDir dir;
  std::string tokens = dir.file("tokens"), keys = dir.file("keys"), subjects = dir.file("subjects");
  WriteFileOrDie(tokens, "# bearer tokens\ntok-file-1\ntok-file-2\n");
  WriteFileOrDie(keys, "AK1:secret/one==\r\nAK2:two:with:colons\r\n");
  WriteFileOrDie(subjects, "eyJ.subject.one\n");
  // Mode 0600 keeps every file from drawing the readability warning, which the last check expects
  // to be absent.
  for (const std::string& f : {tokens, keys, subjects}) ::chmod(f.c_str(), 0600);
  FakeEnv env;
  env.vars["ZELK_GATEWAY_TOKENS"] = "tok-env-1 tok-env-2";
  env.vars["ZELK_GATEWAY_ACCESS_KEYS"] = "AK3:s3\nAK4:s4";
  env.vars["ZELK_GATEWAY_TRUSTED_SUBJECT_TOKENS"] = "eyJ.subject.two";
  Loaded l = load({{SecretKind::kToken, tokens},
                   {SecretKind::kAccessKey, keys},
                   {SecretKind::kTrustedSubject, subjects},
                   {SecretKind::kToken, tokens}},
                  env);
  ASSERT_FALSE(l.status) << l.status->message;
  EXPECT_EQ(l.keys.tokens, (std::vector<std::string>{"tok-file-1", "tok-file-2", "tok-file-1", "tok-file-2",
                                                     "tok-env-1", "tok-env-2"}));
  EXPECT_EQ(l.keys.accessKeys, (std::vector<std::pair<std::string, std::string>>{
                                   {"AK1", "secret/one=="}, {"AK2", "two:with:colons"}, {"AK3", "s3"}, {"AK4", "s4"}}));
  EXPECT_EQ(l.exchange.trustedSubjects, (std::vector<std::string>{"eyJ.subject.one", "eyJ.subject.two"}));
  // The streamed front() is evaluated only when the check fails, that is, when warnings is not
  // empty.
  EXPECT_TRUE(l.warnings.empty()) << l.warnings.front();
}

// Every refusal names the flag or variable, the file and the line, and
// never the secret.
TEST(GatewaySecrets, RefusalsNameTheFileAndLineNeverTheSecret) {
  TempDir dir;
  struct Case {
    SecretKind kind;
    const char* name;     // the file's name in dir; nullptr: no file
    const char* content;  // written with mode 0600
    const char* message;  // with DIR for the directory
  };
  // The refusals covered are a missing file, an empty or comment-only file, an access key without
  // a colon or with an empty secret, and a control character. A lone CR inside a line counts as a
  // control character, while a CR before LF is trimmed. Each flag name follows the kind: kToken,
  // kAccessKey and kTrustedSubject map to --token-file, --access-key-file and
  // --trust-subject-token-file.
  const Case cases[] = {
      {SecretKind::kToken, "missing", nullptr, "--token-file: open DIR/missing: no such file or directory"},
      {SecretKind::kToken, "empty", "", "--token-file DIR/empty holds no entry"},
      {SecretKind::kToken, "comments", "# only\n\n", "--token-file DIR/comments holds no entry"},
      {SecretKind::kAccessKey, "keys", "AK1:fine\nAK2-hidden-secret\n",
       "--access-key-file DIR/keys: line 2 wants ID:SECRET, both non-empty"},
      {SecretKind::kAccessKey, "keys2", "AK1:\n",
       "--access-key-file DIR/keys2: line 1 wants ID:SECRET, both non-empty"},
      {SecretKind::kTrustedSubject, "ctl", "ok\nhidden\x01secret\n",
       "--trust-subject-token-file DIR/ctl: line 2 holds a control character"},
      {SecretKind::kToken, "cr", "hidden\rsecret\n", "--token-file DIR/cr: line 1 holds a control character"},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(c.name);
    // A case with null content writes no file, so the load fails at open.
    if (c.content) {
      WriteFileOrDie(path, c.content);
      ::chmod(path.c_str(), 0600);
    }
    Loaded l = load({{c.kind, path}}, FakeEnv());
    ASSERT_TRUE(l.status) << c.name;
    std::string expected = c.message;
    // Each expected message holds DIR once, so replacing the first occurrence is enough.
    expected.replace(expected.find("DIR"), 3, dir.path());
    EXPECT_EQ(l.status->message, expected);
    // Every case with a secret on a refused line puts "hidden" in it, so finding no "hidden" shows
    // the message never repeats the line.
    EXPECT_EQ(l.status->message.find("hidden"), std::string::npos) << l.status->message;
  }
  // A directory, and a file over the limit.
  Loaded d = load({{SecretKind::kToken, dir.path()}}, FakeEnv());
  ASSERT_TRUE(d.status);
  EXPECT_EQ(d.status->message, "--token-file: read " + dir.path() + ": is a directory");
  std::string big = dir.file("big");
  // The file is one byte over kMaxSecretFileBytes, so the refusal comes from the size check at
  // read.
  WriteFileOrDie(big, std::string(kMaxSecretFileBytes + 1, 'x'));
  Loaded b = load({{SecretKind::kToken, big}}, FakeEnv());
  ASSERT_TRUE(b.status);
  EXPECT_EQ(b.status->message, "--token-file: read " + big + ": larger than the 1 MiB limit");

  FakeEnv env;
  // The variable's entries are numbered by position rather than by line: AK2-hidden-secret is the
  // second word, so it is entry 2.
  env.vars["ZELK_GATEWAY_ACCESS_KEYS"] = "AK1:ok AK2-hidden-secret";
  Loaded v = load({}, env);
  ASSERT_TRUE(v.status);
  EXPECT_EQ(v.status->message, "ZELK_GATEWAY_ACCESS_KEYS: entry 2 wants ID:SECRET, both non-empty");
}

TEST(GatewaySecrets, AFileOthersMayReadIsUsedWithAWarning) {
  TempDir dir;
  struct Case {
    unsigned mode;
    bool warns;
  };
  // Read permission for the owner alone never warns, and a group or other read bit always does; in
  // every case the token is still loaded.
  const Case cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}};
  for (const Case& c : cases) {
    // The same path is rewritten on each pass, and chmod runs after the write, so each case sees
    // only its own mode.
    std::string path = dir.file("tokens");
    WriteFileOrDie(path, "tok\n");
    ::chmod(path.c_str(), c.mode);
    Loaded l = load({{SecretKind::kToken, path}}, FakeEnv());
    ASSERT_FALSE(l.status) << l.status->message;
    EXPECT_EQ(l.keys.tokens, std::vector<std::string>{"tok"});
    if (!c.warns) {
      EXPECT_TRUE(l.warnings.empty()) << c.mode;
      continue;
    }
    ASSERT_EQ(l.warnings.size(), 1u) << c.mode;
    char mode[8];
    // %04o prints the mode as four octal digits, so 0640 appears as "0640", the form the warning
    // uses.
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    EXPECT_EQ(l.warnings[0], "warning: --token-file " + path + " is readable by other users (mode " + mode +
                                 "); chmod 600 it to keep its secrets");
  }
}

}  // namespace
}  // namespace zelk::gateway
