// The credential file under stress and damage: many programs writing at
// once, programs killed in the middle of a write, and files that cannot be
// read. No update is lost, no file is left that fails to parse, and a file
// that cannot be read is reported, named, and never overwritten.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cli/internal/auth/store.h"
#include "cli/internal/platform/fs.h"
#include "cli/internal/platform/json.h"
#include "tests/support/process.h"

namespace zelk {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::ReadFileOrDie;
using testing::RunZelk;
using testing::TempDir;
using testing::WriteFileOrDie;

// Markers searched for in error output to prove that no secret is echoed.
constexpr char kToken[] = "FILEFAULT-bearer-9d3e";
constexpr char kKey[] = "FILEFAULT-secret-2a6f";

// A human-interactive credential on profile local with the given name and token.
auth::Credential human(std::string name, std::string token) {
  auth::Credential c;
  c.Name = std::move(name);
  c.Kind = "human-interactive";
  c.Profile = "local";
  c.BearerToken = std::move(token);
  return c;
}

// Names directly inside dir, not recursive; used to prove no temporary or stray file remains.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(CredentialFileFaultsE2E, FiftyProgramsSavingAndDeletingLoseNoUpdate) {
  TempDir tmp;
  constexpr int kPrograms = 50;
  auth::Store store{tmp.file("credentials.json"), nullptr};
  // Save returns a falsy status on success, so ASSERT_FALSE stops at the first failure; this seeds
  // old0 to old49.
  for (int i = 0; i < kPrograms; ++i) ASSERT_FALSE(store.Save(human("old" + std::to_string(i), "t")));

  // Each program saves a name of its own and deletes another of its own,
  // half of them in one order and half in the other.
  std::latch start(kPrograms);
  std::vector<ProcessResult> saved(kPrograms), deleted(kPrograms);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPrograms; ++i) {
    threads.emplace_back([&, i] {
      const std::string n = std::to_string(i);
      start.arrive_and_wait();
      // Odd programs delete before saving and even ones after, so saves and deletes meet in both
      // orders.
      if (i % 2) deleted[i] = RunZelk({"auth", "logout", "--name", "old" + n}, tmp.path());
      saved[i] = RunZelk({"auth", "login", "--name", "new" + n, "--token", "token-" + n}, tmp.path());
      if (i % 2 == 0) deleted[i] = RunZelk({"auth", "logout", "--name", "old" + n}, tmp.path());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPrograms; ++i) {
    EXPECT_EQ(saved[i].status, 0) << saved[i].err;
    EXPECT_EQ(deleted[i].status, 0) << deleted[i].err;
    // Each logout reports its own name, showing it found an entry that was still there.
    EXPECT_EQ(deleted[i].out, "Logged out credential \"old" + std::to_string(i) + "\"\n");
  }

  // Parsed as plain JSON first, so a torn write fails here before the store interprets the
  // content.
  ASSERT_TRUE(platform::IsValidJson(ReadFileOrDie(store.Path)));
  auto list = store.List();
  ASSERT_TRUE(list.ok()) << list.error().message;
  // 50 old entries each deleted and 50 new ones each saved leave exactly 50.
  ASSERT_EQ(list->size(), static_cast<size_t>(kPrograms));
  for (int i = 0; i < kPrograms; ++i) {
    auto c = store.Get("new" + std::to_string(i));
    ASSERT_TRUE(c.ok()) << c.error().message;
    EXPECT_EQ(c->BearerToken, "token-" + std::to_string(i));
  }
  // Only the file and its lock remain: no temporary from any of the 100 writes is left.
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"credentials.json", "credentials.json.lock"}));
}

// The program itself, killed at a random moment while it saves or deletes.
TEST(CredentialFileFaultsE2E, ProgramsKilledMidWriteLeaveAFileThatParses) {
  TempDir tmp;
  const std::string path = tmp.file("credentials.json");
  auth::Store store{path, nullptr};
  // 40 entries with 300-byte tokens put over 12000 bytes of tokens in the file, and each save or
  // delete rewrites all of them.
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(store.Save(human("base" + std::to_string(i), std::string(300, 'x'))));

  ProcessOptions opts;
  opts.binary = ZELK_BINARY_PATH;
  opts.env["ZELK_CLI_HOME"] = tmp.path();

  // A fixed seed, so every run uses the same sequence of delays.
  std::mt19937 rng(20260101);
  // Each kill comes between 0 and 8 ms after the program starts.
  std::uniform_int_distribution<int> delayMicros(0, 8000);
  int killed = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> args = {"auth"};
    // Rounds 2, 5, 8 and so on delete base<round>; the others save under one of five names k0 to
    // k4, so saves overwrite entries, with a token that grows one byte a round.
    if (round % 3 == 2) {
      args.insert(args.end(), {"logout", "--name", "base" + std::to_string(round)});
    } else {
      args.insert(args.end(), {"login", "--name", "k" + std::to_string(round % 5), "--token",
                               std::string(200 + round, 't')});
    }
    testing::Child writer(args, opts);
    // The moment of the kill is what varies from round to round.
    ::usleep(static_cast<useconds_t>(delayMicros(rng)));
    writer.Kill();
    const ProcessResult r = writer.Wait();
    // A child ended by the kill reports 128 plus the signal number; any other outcome means it
    // finished first, and then it must have succeeded.
    if (r.status == 128 + SIGKILL) {
      ++killed;
    } else {
      EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
    }

    const std::string content = ReadFileOrDie(path);
    // After every round, killed or not, the file on disk must parse.
    ASSERT_TRUE(platform::IsValidJson(content)) << "round " << round << ": " << content.size() << " bytes";
    auto list = store.List();
    ASSERT_TRUE(list.ok()) << list.error().message;
    // Saves never remove entries, and deletes up to round r number at most r/3 + 1; at round 5 the
    // bound is 40 - 1 - 1 = 38, which deleting base2 and base5 reaches.
    EXPECT_GE(list->size(), 40u - static_cast<size_t>(round / 3) - 1);
  }
  // If every writer finished before its kill, the loop tested only clean runs.
  EXPECT_GT(killed, 0) << "no program was killed before it finished; the test proves nothing";

  // Whatever a killed writer left behind goes with the next write.
  auto r = RunZelk({"auth", "login", "--name", "last", "--token", "t"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The successful save leaves only the file and its lock, whatever earlier killed writers left.
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"credentials.json", "credentials.json.lock"}));
}

// Files that cannot be read, and the commands that meet them.
TEST(CredentialFileFaultsE2E, BrokenFilesAreReportedAndNeverOverwritten) {
  // A complete valid file holding the token marker, halved below for the truncated case.
  const std::string valid = std::string(R"({"version": 1, "credentials": [{"name": "a", )") +
                            R"("kind": "human-interactive", "profile": "local", )" +
                            R"("created_at": "2026-01-01T00:00:00Z", "updated_at": )" +
                            R"("2026-01-01T00:00:00Z", "bearer_token": ")" + kToken + R"("}]})";
  enum Kind { kFile, kDirectory, kPipe };
  // Each case is a credential path that exists but cannot be read as a credential list: not a
  // regular file, empty, cut short, or JSON of the wrong shape; the last holds the token marker in
  // a value of the wrong type.
  struct Broken {
    std::string name;
    std::string content;  // the file's bytes (kFile only)
    Kind kind = kFile;
  } broken[] = {
      {"a directory", "", kDirectory},
      {"a named pipe", "", kPipe},  // opening it must not wait for a writer
      {"empty", ""},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"not JSON", "credentials: none\n"},
      {"an array", "[]"},
      {"credentials not a list", R"({"version": 1, "credentials": {"name": "a"}})"},
      {"a name that is a number", R"({"credentials": [{"name": 5}]})"},
      {"a time that is no RFC 3339 text", R"({"credentials": [{"name": "a", "created_at": "yesterday"}]})"},
      {"a version that is text", R"({"version": "1", "credentials": []})"},
      {"a secret of the wrong type",
       std::string(R"({"credentials": [{"name": "a", "kind": "human-interactive", "bearer_token": [")") + kToken +
           R"("]}]})"},
  };
  // Commands that save expect status 2, delete and plain status 1, and status of one name 2; every
  // one must fail against every broken file.
  struct Command {
    std::vector<std::string> args;
    std::string path;  // the command path the message starts with
    int status;
  } commands[] = {
      {{"auth", "login", "--name", "a", "--token", kToken}, "zelk auth login", 2},
      {{"configure", "--account-id", "acct", "--access-key-id", "AK", "--secret-access-key", kKey},
       "zelk configure",
       2},
      {{"auth", "service-user", "configure", "--name", "s", "--account-id", "acct", "--access-key-id", "AK",
        "--secret-access-key", kKey},
       "zelk auth service-user configure", 2},
      {{"auth", "workload", "configure", "--name", "w", "--subject-token-file", "/t", "--audience", "a"},
       "zelk auth workload configure", 2},
      {{"auth", "logout", "--name", "a"}, "zelk auth logout", 1},
      {{"auth", "status"}, "zelk auth status", 1},
      {{"auth", "status", "--name", "a"}, "zelk auth status", 2},
      {{"auth", "status", "--json"}, "zelk auth status", 1},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    TempDir tmp;
    const std::string path = tmp.file("credentials.json");
    if (b.kind == kDirectory) {
      // A directory with a file inside, to prove nothing in it is removed or replaced.
      std::filesystem::create_directory(path);
      WriteFileOrDie(path + "/inside", "kept");
    } else if (b.kind == kPipe) {
      // Opening a named pipe for reading blocks until a writer appears unless the program avoids
      // it, so a hang here fails the test.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      WriteFileOrDie(path, b.content);
    }
    for (const Command& c : commands) {
      SCOPED_TRACE(c.path);
      auto r = RunZelk(c.args, tmp.path());
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, "");
      ASSERT_TRUE(r.err.starts_with(c.path + ": ")) << r.err;
      // The message must name the file, spelled as the program spells its path.
      EXPECT_NE(r.err.find(testing::ProgramPath(path)), std::string::npos)
          << "the message does not name the file: " << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      // Neither secret marker appears, even when the broken content holds one.
      EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
    }
    // A tier command asked to use a credential from it stops before the
    // request, with the message it gives for any unreadable credential.
    auto r = RunZelk({"org", "get", "--org", "o1", "--auth", "a"}, tmp.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The same message as for any credential that cannot be found; it does not name the file.
    EXPECT_EQ(r.err, "zelk: credential \"a\" not found; configure it with `zelk auth login` or `zelk configure`\n");

    // The broken file is left exactly as it was: directory and contents, the pipe, or the same
    // bytes.
    if (b.kind == kDirectory) {
      EXPECT_TRUE(std::filesystem::is_directory(path));
      EXPECT_EQ(entries(path), std::set<std::string>{"inside"});
      EXPECT_EQ(ReadFileOrDie(path + "/inside"), "kept");
    } else if (b.kind == kPipe) {
      EXPECT_TRUE(std::filesystem::is_fifo(path));
    } else {
      EXPECT_EQ(ReadFileOrDie(path), b.content) << "the file was overwritten";
    }
    // The lock file is the only thing added beside it.
    EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"credentials.json", "credentials.json.lock"}))
        << "something was written next to the file";
  }
}

// The real file system, except that the credential file cannot be opened:
// what a file without read permission gives (the suite runs as root, for
// whom permissions do not hold).
class Unreadable : public platform::FileSystem {
 public:
  // Counts ReplaceFile calls, so a test can prove no write was attempted.
  int replaced = 0;
  // Fails every read, whatever the path and size limit, with the message a permission error gives.
  platform::Result<std::optional<std::string>> ReadFile(const std::string& path, size_t) override {
    return platform::Error{"open " + path + ": permission denied"};
  }
  // The other operations pass through to the real file system, so directories, replacement and
  // locking behave as usual.
  platform::Status MakeDirs(const std::string& path, uint32_t mode) override {
    return platform::RealFileSystem().MakeDirs(path, mode);
  }
  platform::Status ReplaceFile(const std::string& path, std::string_view data, uint32_t mode) override {
    ++replaced;
    return platform::RealFileSystem().ReplaceFile(path, data, mode);
  }
  void RemoveStaleTemporaries(const std::string& path) override {
    platform::RealFileSystem().RemoveStaleTemporaries(path);
  }
  platform::Result<std::optional<platform::FileLock>> LockExclusive(const std::string& path, uint32_t mode,
                                                                    std::chrono::milliseconds wait) override {
    return platform::RealFileSystem().LockExclusive(path, mode, wait);
  }
};

TEST(CredentialFileFaultsE2E, UnreadableFileIsReportedAndNeverOverwritten) {
  TempDir tmp;
  const std::string path = tmp.file("credentials.json");
  auth::Store store{path, nullptr};
  ASSERT_FALSE(store.Save(human("a", kToken)));
  const std::string before = ReadFileOrDie(path);
  const std::string denied = "open " + path + ": permission denied";

  Unreadable fs;
  // saveOn returns an error only on failure; it must stop at the failed read.
  auto saved = auth::saveOn(fs, store, human("b", "t"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->message, denied);
  auto deleted = auth::deleteOn(fs, store, "a");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message, denied);
  auto listed = auth::listOn(fs, store);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message, denied);
  auto got = auth::getOn(fs, store, "a");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, denied);
  // No replacement was attempted: a store that cannot read the file never writes a new one that
  // would drop its entries.
  EXPECT_EQ(fs.replaced, 0);
  EXPECT_EQ(ReadFileOrDie(path), before);

  if (::geteuid() == 0) return;  // permissions do not stop root
  // Mode 0 makes the file unreadable for a non-root user, for the real program this time.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"auth", "login", "--name", "b", "--token", "t"}, {"auth", "logout", "--name", "a"}, {"auth", "status"}}) {
    auto r = RunZelk(args, tmp.path());
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
  }
  // Restored so the content can be read back and compared.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(ReadFileOrDie(path), before);
}

// The program run as the unprivileged user nobody, for whom permissions
// hold (the suite may run as root): home and its contents are handed over
// to that user first. Without setpriv, or where that user cannot run the
// program, the result has status -1.
constexpr uid_t kNobody = 65534;

ProcessResult runAsNobody(const std::vector<std::string>& args, const std::string& home) {
  // Not root: permissions already hold, so the program runs as the current user.
  if (::geteuid() != 0) return RunZelk(args, home);
  // setpriv is looked for in two places; without it the default result asks the caller to skip.
  const char* setpriv = ::access("/usr/bin/setpriv", X_OK) == 0 ? "/usr/bin/setpriv"
                        : ::access("/bin/setpriv", X_OK) == 0  ? "/bin/setpriv"
                                                               : nullptr;
  if (!setpriv) return ProcessResult{};
  // lchown changes links themselves, not their targets; failures are ignored.
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    (void)!::lchown(e.path().c_str(), kNobody, kNobody);
  }
  (void)!::chown(home.c_str(), kNobody, kNobody);
  // Walks from the parent up to, but not including, "/", giving others search permission where it
  // is missing so that user can reach home.
  for (std::string p = std::filesystem::path(home).parent_path().string(); p.size() > 1;
       p = std::filesystem::path(p).parent_path().string()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0001);
  }
  ProcessOptions opts;
  opts.binary = setpriv;
  opts.env["ZELK_CLI_HOME"] = home;
  // setpriv sets real and effective user and group to 65534, drops supplementary groups, then runs
  // the binary with the given arguments.
  std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", ZELK_BINARY_PATH};
  all.insert(all.end(), args.begin(), args.end());
  auto r = RunProcess(all, opts);
  // 126 and 127 mean the program could not be run, mapped to -1 so the test skips.
  if (r.status == 126 || r.status == 127) r.status = -1;
  return r;
}

// Skips the test when runAsNobody reported that it could not run the program.
#define SKIP_WITHOUT_NOBODY(r)                                                         \
  if ((r).status == -1) GTEST_SKIP() << "cannot run the program as an unprivileged user: " << (r).err

TEST(CredentialFileFaultsE2E, AReadOnlyFileIsRefusedWithTheReason) {
  TempDir tmp;
  const std::string path = tmp.file("credentials.json");
  auto r = runAsNobody({"auth", "login", "--name", "a", "--token", kToken}, tmp.path());
  SKIP_WITHOUT_NOBODY(r);
  ASSERT_EQ(r.status, 0) << r.err;
  // Read-only for its owner; the directory stays writable.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  const std::string before = ReadFileOrDie(path);

  r = runAsNobody({"auth", "login", "--name", "b", "--token", kToken}, tmp.path());
  // Login exits 2 and logout 1, each with the open error for the file itself.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk auth login: open " + path + ": permission denied\n");
  r = runAsNobody({"auth", "logout", "--name", "a"}, tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelk auth logout: open " + path + ": permission denied\n");

  EXPECT_EQ(ReadFileOrDie(path), before);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode is unchanged, so no new file replaced the read-only one.
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"credentials.json", "credentials.json.lock"}));
  // Reading is still fine.
  r = runAsNobody({"auth", "status"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // Status lists name, kind and profile in padded columns; the login stored profile prod-intl.
  EXPECT_EQ(r.out, "a                human-interactive  prod-intl\n");
}

TEST(CredentialFileFaultsE2E, ASaveIsReportedOnceTheFileIsReplaced) {
  // A directory its owner may write and search but not list: the new file
  // is renamed into place, and flushing the directory afterwards cannot be
  // done. The credential is saved, and the command says so.
  TempDir tmp;
  auto r = runAsNobody({"auth", "login", "--name", "first", "--token", kToken}, tmp.path());
  SKIP_WITHOUT_NOBODY(r);
  ASSERT_EQ(r.status, 0) << r.err;
  // Write and search without read for the owner.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0300), 0);
  r = runAsNobody({"auth", "login", "--name", "second", "--token", kToken}, tmp.path());
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  EXPECT_EQ(r.status, 0) << r.err;
  // Success is reported once the file is in place, although flushing the directory failed.
  EXPECT_EQ(r.out, "Saved human-interactive credential \"second\" for profile prod-intl\n");
  EXPECT_EQ(r.err, "");
  auth::Store store{tmp.file("credentials.json"), nullptr};
  EXPECT_TRUE(store.Get("second").ok());
}

TEST(CredentialFileFaultsE2E, ALockFileThatCannotBeMadeReportsWhy) {
  TempDir tmp;
  auto r = runAsNobody({"auth", "login", "--name", "a", "--token", kToken}, tmp.path());
  SKIP_WITHOUT_NOBODY(r);
  ASSERT_EQ(r.status, 0) << r.err;
  std::filesystem::remove(tmp.file("credentials.json.lock"));
  // Read and search without write: the lock file removed above cannot be created again.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0500), 0);
  r = runAsNobody({"auth", "login", "--name", "b", "--token", kToken}, tmp.path());
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  EXPECT_EQ(r.status, 2);
  // The message names the lock file, not the credential file.
  EXPECT_EQ(r.err, "zelk auth login: open " + tmp.file("credentials.json.lock") + ": permission denied\n");
}

TEST(CredentialFileFaultsE2E, ALockHeldByAnotherProcessEndsTheWaitWithAMessage) {
  TempDir tmp;
  auth::Store store{tmp.file("credentials.json"), nullptr};
  ASSERT_FALSE(store.Save(human("keep", kToken)));
  const std::string before = ReadFileOrDie(store.Path);
  // Opens the lock file the save left behind; without O_CREAT this fails if it is missing.
  int held = ::open((store.Path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // Held by this test process until the command returns.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto r = RunZelk({"auth", "login", "--name", "new", "--token", kToken}, tmp.path());
  ::close(held);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The program waits, then gives up with this message after 10 seconds, leaving the file
  // untouched.
  EXPECT_EQ(r.err, "zelk auth login: credential file " + store.Path +
                       ": locked by another process; gave up after 10 seconds\n");
  EXPECT_EQ(ReadFileOrDie(store.Path), before);
  // Once the lock is free, the same command goes through.
  r = RunZelk({"auth", "login", "--name", "new", "--token", kToken}, tmp.path());
  // With the lock released, the same login now succeeds.
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace zelk
