// The credential commands through the built program: the file they leave,
// how the store is located, concurrent writers and writers killed midway.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "cli/internal/auth/store.h"
#include "cli/internal/platform/json.h"
#include "tests/support/fake_env.h"
#include "tests/support/process.h"

namespace zelk {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::ReadFileOrDie;
using testing::RunProcess;
using testing::RunZelk;
using testing::TempDir;
using testing::WriteFileOrDie;

constexpr const char* kToken = "SECRET-e2e-bearer-5b9e";
constexpr const char* kKey = "SECRET-e2e-key-0c7d";
constexpr const char* kSession = "SECRET-e2e-session-a1f4";

// The mask 07777 keeps the permission bits together with setuid, setgid and sticky, and drops the
// file-type bits, so a directory compares as 0700 and not with its type bits set.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Builds a record directly for `auth::Store`, bypassing the program, with the kind and profile
// that `auth status` prints for logins made with `--profile local`.
auth::Credential human(std::string name, std::string token) {
  auth::Credential c;
  c.Name = std::move(name);
  c.Kind = "human-interactive";
  c.Profile = "local";
  c.BearerToken = std::move(token);
  return c;
}

// Searches stdout and stderr joined, so a marker leaked to either stream fails; each leaked marker
// is reported on its own with its value.
void expectNoSecrets(const ProcessResult& r) {
  for (const char* s : {kToken, kKey, kSession}) {
    EXPECT_EQ((r.out + r.err).find(s), std::string::npos) << s;
  }
}

TEST(CredentialsE2E, SaveShowAndDelete) {
  TempDir tmp;
  // The home is two levels below the temporary directory, so the program must create both levels;
  // the checks below expect the intermediate directory to get 0700 as well.
  const std::string home = tmp.file("nested/zelk");
  auto r = RunZelk({"configure", "--account-id", "acct", "--access-key-id", "AKID", "--secret-access-key", kKey,
                    "--session-token", kSession},
                   home);
  EXPECT_EQ(r.status, 0) << r.err;
  // No profile was given, yet the record is filed under prod-intl; the login below, also without
  // `--profile`, lands there too.
  EXPECT_EQ(r.out, "Saved service-user credential \"default\" for profile prod-intl\n");
  expectNoSecrets(r);
  if (!testing::ProgramIsWindows()) {
    EXPECT_EQ(modeOf(tmp.file("nested")), 0700u);
    EXPECT_EQ(modeOf(home), 0700u);
    EXPECT_EQ(modeOf(home + "/credentials.json"), 0600u);
  }  // zelk.exe has no modes; its owner-only access list is checked in WindowsProgramTest

  r = RunZelk({"--json", "auth", "login", "--name", "ops", "--token", kToken}, home);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"has_bearer_token\": true"), std::string::npos);
  expectNoSecrets(r);

  const std::string file = ReadFileOrDie(home + "/credentials.json");
  // "default" comes first in the array although both records exist by now; status output and the
  // byte-order-mark test show records kept sorted by name.
  EXPECT_TRUE(file.starts_with("{\n  \"version\": 1,\n  \"credentials\": [\n    {\n      \"name\": \"default\",\n")) << file;
  EXPECT_TRUE(file.ends_with("\n    }\n  ]\n}\n")) << file;
  EXPECT_NE(file.find(kKey), std::string::npos);
  EXPECT_NE(file.find(kToken), std::string::npos);

  // Each spelling of the status command, with and without a name and in both output forms, must
  // succeed silently on stderr and print no secret.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"auth", "status"}, {"auth", "status", "--output", "json"}, {"auth", "status", "--name", "ops"},
           {"auth", "status", "--name", "default", "--output=json"}}) {
    r = RunZelk(args, home);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expectNoSecrets(r);
  }
  r = RunZelk({"auth", "status"}, home);
  // The name column is 16 characters wide and the kind column 18, each followed by one space:
  // "default" (7) gets 10 spaces, "human-interactive" (17) gets 2.
  EXPECT_EQ(r.out,
            "default          service-user       prod-intl\n"
            "ops              human-interactive  prod-intl\n");

  r = RunZelk({"auth", "logout", "--name", "ops"}, home);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Logged out credential \"ops\"\n");
  // Logging out a name already removed is not an error here; the JSON answer reports `deleted` as
  // false instead.
  r = RunZelk({"auth", "logout", "--name", "ops", "--json"}, home);
  EXPECT_EQ(r.out, "{\n  \"deleted\": false,\n  \"name\": \"ops\"\n}\n");
  EXPECT_EQ(ReadFileOrDie(home + "/credentials.json").find(kToken), std::string::npos);
}

TEST(CredentialsE2E, MalformedFileIsReportedAndKept) {
  TempDir tmp;
  const std::string path = tmp.file("credentials.json");
  // The text stops right after the first record's closing brace, so the parser runs out of input
  // at column `cut.size() + 1`, one past the last character, while expecting a comma or the
  // array's close.
  const std::string cut =
      "{\"version\": 1, \"credentials\": [{\"name\": \"a\", \"bearer_token\": \"" + std::string(kToken) + "\"}";
  const std::pair<std::string, std::string> cases[] = {
      {"", "incomplete JSON at line 1, column 1 (expected a value)"},
      {cut, "incomplete JSON at line 1, column " + std::to_string(cut.size() + 1) + " (expected ',' or ']')"},
  };
  for (const auto& [content, why] : cases) {
    WriteFileOrDie(path, content);
    auto r = RunZelk({"auth", "login", "--token", kToken}, tmp.path());
    // The same parse error ends login with status 2, but status and logout with status 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk auth login: credential file " + testing::ProgramPath(path) + ": invalid JSON: " + why + "\n");
    r = RunZelk({"auth", "status"}, tmp.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk auth status: credential file " + testing::ProgramPath(path) + ": invalid JSON: " + why + "\n");
    r = RunZelk({"auth", "logout", "--name", "a"}, tmp.path());
    EXPECT_EQ(r.status, 1);
    expectNoSecrets(r);
    // Whatever the command, the unreadable file must stay byte for byte as it was, the empty one
    // included.
    EXPECT_EQ(ReadFileOrDie(path), content);
  }
}

TEST(CredentialsE2E, StoreLocation) {
  TempDir tmp;
  auto run = [&](const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env) {
    ProcessOptions opts;
    opts.env = std::move(env);
    return RunProcess(args, opts);
  };
  const std::vector<std::string> login = {"auth", "login", "--token", "t"};

  // An empty ZELK_CLI_HOME counts as unset.
  auto r = run(login, {{"ZELK_CLI_HOME", ""}, {"XDG_CONFIG_HOME", tmp.file("xdg")}, {"HOME", tmp.file("home")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(tmp.file("xdg/zelk/credentials.json")));
  // A relative `XDG_CONFIG_HOME` is passed over, so the store falls back to `$HOME/.config/zelk`.
  r = run(login, {{"ZELK_CLI_HOME", std::nullopt}, {"XDG_CONFIG_HOME", "relative"}, {"HOME", tmp.file("home")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(tmp.file("home/.config/zelk/credentials.json")));

  // Nowhere to go: the store cannot be located, even for help.
  for (const auto& args : std::vector<std::vector<std::string>>{{"auth", "--help"}, {"auth", "status"}}) {
    r = run(args, {{"ZELK_CLI_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "zelk auth: ZELK_CLI_HOME is not set, and neither $XDG_CONFIG_HOME nor $HOME is set to an absolute "
              "path\n");
  }
  // Empty `XDG_CONFIG_HOME` and `HOME` are not absolute paths either, and even `configure help`
  // stops on them.
  r = run({"configure", "help"}, {{"ZELK_CLI_HOME", std::nullopt}, {"XDG_CONFIG_HOME", ""}, {"HOME", ""}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zelk configure: ZELK_CLI_HOME is not set, and neither $XDG_CONFIG_HOME nor $HOME is set to an absolute "
            "path\n");
  // A tier command: a resolution failure, status 2.
  r = run({"org", "get", "--org", "o1"}, {{"ZELK_CLI_HOME", ""}, {"XDG_CONFIG_HOME", "x"}, {"HOME", "y"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "zelk: ZELK_CLI_HOME is not set, and neither $XDG_CONFIG_HOME nor $HOME is set to an absolute path\n");
}

TEST(CredentialsE2E, StatusPadsByCharacters) {
  TempDir tmp;
  // Each name's bytes are written as escapes and taken as they stand; only their printed widths
  // matter below.
  for (const char* name : {"d\xc3\xa9j\xc3\xa0", "\xe6\x97\xa5\xe6\x9c\xac", "plain"}) {
    auto r = RunZelk({"auth", "login", "--name", name, "--token", kToken, "--profile", "local"}, tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto r = RunZelk({"auth", "status"}, tmp.path());
  EXPECT_EQ(r.status, 0);
  // Padding counts characters, not bytes: "plain" (5) gets 11 spaces to reach 16, so the first
  // name counts as 4 characters over its 6 bytes and the last as 2 over its 6. Rows come in byte
  // order of the names.
  EXPECT_EQ(r.out,
            "d\xc3\xa9j\xc3\xa0" + std::string(12, ' ') + " human-interactive  local\n"
            "plain" + std::string(11, ' ') + " human-interactive  local\n"
            "\xe6\x97\xa5\xe6\x9c\xac" + std::string(14, ' ') + " human-interactive  local\n");
}

TEST(CredentialsE2E, FlagValuesThatAreNotUtf8AreRefusedBeforeAnythingIsWritten) {
  TempDir tmp;
  const std::string bad = "x\xff";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"auth", "login", "--name", bad, "--token", kToken}, "zelk auth login: --name is not valid UTF-8"},
      {{"auth", "login", "--token", "t\xc3"}, "zelk auth login: --token is not valid UTF-8"},
      {{"auth", "login", "--bearer-token", "\xed\xa0\x80"}, "zelk auth login: --bearer-token is not valid UTF-8"},
      {{"auth", "login", "--token", kToken, "--context-id", bad}, "zelk auth login: --context-id is not valid UTF-8"},
      {{"configure", "--name", bad, "--account-id", "a", "--access-key-id", "k", "--secret-access-key", kKey},
       "zelk configure: --name is not valid UTF-8"},
      {{"configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key", "s\x80"},
       "zelk configure: --secret-access-key is not valid UTF-8"},
      {{"auth", "service-user", "configure", "--account-id", bad, "--access-key-id", "k", "--secret-access-key",
        kKey},
       "zelk auth service-user configure: --account-id is not valid UTF-8"},
      {{"auth", "service-user", "configure", "--account-id", "a", "--access-key-id", "k", "--secret-access-key",
        kKey, "--session-token", bad},
       "zelk auth service-user configure: --session-token is not valid UTF-8"},
      {{"auth", "workload", "configure", "--subject-token-file", "/t/" + bad, "--audience", "a"},
       "zelk auth workload configure: --subject-token-file is not valid UTF-8"},
      {{"auth", "workload", "configure", "--subject-token-file", "/t", "--audience", bad},
       "zelk auth workload configure: --audience is not valid UTF-8"},
  };
  // Each case is checked against an empty directory: any case that wrote a record would make the
  // existence check fail for it and for every case after it.
  for (const auto& c : cases) {
    // Twice: a retry must not add a record either.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = RunZelk(c.args, tmp.path());
      EXPECT_EQ(r.status, 2) << c.message;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.message + "\n");
      expectNoSecrets(r);
    }
    // Refusal comes before the store is touched, so not even an empty credential file appears.
    EXPECT_FALSE(std::filesystem::exists(tmp.file("credentials.json"))) << c.message;
  }
}

TEST(CredentialsE2E, ValuesNeitherStoredNorSentKeepTheirMessagesWhateverTheirBytes) {
  TempDir tmp;
  const std::string bad = "n\xff";
  // Such messages quote the value with the offending byte written as a backslash escape, so "n"
  // followed by byte 0xff prints as `"n\xff"`.
  const std::string quoted = "\"n\\xff\"";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"auth", "logout", "--name", bad}, 0, "Credential " + quoted + " was not configured\n", ""},
      {{"auth", "status", "--name", bad}, 2, "", "zelk auth status: credential " + quoted + " not found\n"},
      {{"configure", "--kind", bad}, 2, "",
       "zelk configure: credential kind " + quoted +
           " is not supported; use explicit auth commands for human SSO or workload federation\n"},
      {{"configure", "--audience", bad}, 2, "",
       "zelk configure: credential kind \"workload-identity\" is not supported; use explicit auth commands for "
       "human SSO or workload federation\n"},
      {{"auth", "login", "--token", kToken, "--profile", bad}, 2, "",
       "zelk auth login: unknown profile " + quoted + "\n"},
  };
  for (const auto& c : cases) {
    auto r = RunZelk(c.args, tmp.path());
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    expectNoSecrets(r);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.file("credentials.json")));
}

TEST(CredentialsE2E, AFileStartingWithAByteOrderMarkIsRead) {
  TempDir tmp;
  // The file opens with a byte-order mark and uses CRLF line ends; both must be accepted when
  // reading.
  WriteFileOrDie(tmp.file("credentials.json"),
                 std::string("\xEF\xBB\xBF{\r\n  \"version\": 1,\r\n  \"credentials\": [{\"name\": \"win\", ") +
                     "\"kind\": \"human-interactive\", \"profile\": \"local\", \"bearer_token\": \"" + kToken +
                     "\"}]\r\n}\r\n");
  auto r = RunZelk({"auth", "status"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "win              human-interactive  local\n");
  r = RunZelk({"auth", "login", "--name", "next", "--token", kToken, "--profile", "local"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string written = ReadFileOrDie(tmp.file("credentials.json"));
  EXPECT_TRUE(written.starts_with("{\n")) << "a byte-order mark was written";
  r = RunZelk({"auth", "status"}, tmp.path());
  // "next" is listed before "win" although it was added later, so records are ordered by name, not
  // by insertion.
  EXPECT_EQ(r.out, "next             human-interactive  local\nwin              human-interactive  local\n");
}

TEST(CredentialsE2E, ConcurrentSavesLoseNothing) {
  TempDir tmp;
  constexpr int kWriters = 20;
  // Every writer waits here until all 20 threads have arrived, so the program runs start as close
  // together as possible.
  std::latch start(kWriters);
  std::vector<ProcessResult> results(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      const std::string n = std::to_string(i);
      // Each thread writes only its own slot of `results`, so the vector needs no lock.
      results[i] = RunZelk({"auth", "login", "--name", "n" + n, "--token", "t" + n}, tmp.path());
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;

  testing::FakeEnv env;  // the disk, and a clock that stands still
  auth::Store store{tmp.file("credentials.json"), env};
  // The file is read back directly through the store; a lost update would leave fewer than 20
  // records or a wrong token.
  auto list = store.List();
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), static_cast<size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) {
    auto c = store.Get("n" + std::to_string(i));
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_EQ(c->BearerToken, "t" + std::to_string(i));
  }
}

TEST(CredentialsE2E, WriterKilledAtAnyMomentLeavesAWholeFile) {
  TempDir tmp;
  const std::string path = tmp.file("credentials.json");
  testing::FakeEnv env;  // the disk, and a clock that stands still
  auth::Store store{path, env};
  // A file of some size, so that a write takes a while.
  for (int i = 0; i < 40; ++i) {
    // Forty records with 200-byte tokens give the file about eight kilobytes. `Save` returns a
    // false value on success.
    ASSERT_FALSE(store.Save(human("base" + std::to_string(i), std::string(200, 'x'))));
  }
  // A fixed seed makes the sequence of kill delays the same on every run of the test.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayMicros(0, 15000);
  int generation = 0;
  for (int round = 0; round < 25; ++round) {
    testing::Child writer([&] {
      auto key = [](int n) {
        std::string name = "k";
        name += std::to_string(n);
        return name;
      };
      for (int i = 0;; ++i) {
        // A failed save ends the writer with status 3 instead of running on until the kill, which
        // the status check below then reports. Token lengths vary with `i` and with the
        // generation, so successive writes change the file's size.
        if (store.Save(human(key(i % 7), std::string(100 + generation * 10 + i % 50, 't')))) return 3;
        // Every third iteration deletes a key further on in the cycle (`i` = 2 deletes k5), so the
        // file both grows and shrinks while the writer runs.
        if (i % 3 == 2) (void)store.Delete(key((i + 3) % 7));
      }
    });
    // The moment of the kill is what varies from round to round.
    ::usleep(static_cast<useconds_t>(delayMicros(rng)));
    writer.Kill();
    const ProcessResult r = writer.Wait();
    // A writer ended by the kill reports 128 plus the signal number; any other status means it
    // stopped by itself first.
    ASSERT_EQ(r.status, 128 + SIGKILL) << "the writer stopped by itself";
    ++generation;

    const std::string content = ReadFileOrDie(path);
    ASSERT_TRUE(platform::IsValidJson(content)) << "round " << round << ": " << content.size() << " bytes";
    auto list = store.List();
    ASSERT_TRUE(list.ok()) << list.error().message;
    // The loop only touches keys k0 to k6, so the 40 base records must all survive every kill.
    EXPECT_GE(list->size(), 40u);
  }
  // Whatever a killed writer left behind goes with the next write.
  ASSERT_FALSE(store.Save(human("last", "t")));
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    std::string name = e.path().filename().string();
    // Apart from the store, only its lock file may remain once the next save has run.
    EXPECT_TRUE(name == "credentials.json" || name == "credentials.json.lock") << name;
  }
}

}  // namespace
}  // namespace zelk
