/*
 * Checks the platform file-system layer on a POSIX host: the lexical path functions in both
 * styles, the configuration directory for each OS family, and RealFileSystem's reads, directory
 * creation, crash-safe replacement, stale-temporary removal and advisory locks, plus the free
 * ReadWholeFile. The path and configuration tests are tables checked case by case. The file tests
 * run in a fresh TempDir under a fixture that sets the umask to 022, so the modes asked for arrive
 * unchanged. Permission tests go through runUnprivileged, because root is not bound by file modes.
 * Error texts are compared whole, which pins the "operation path: reason" format.
 */
#include "cli/internal/platform/fs.h"

#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fake_env.h"
#include "tests/support/process.h"

namespace zelk::platform {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// Large enough that no file these tests write reaches it; tests that check the limit pass their
// own smaller value.
constexpr size_t kLimit = 1 << 20;
// With a zero wait, LockExclusive does not wait for another holder.
constexpr std::chrono::milliseconds kNoWait{0};

// Pairs of input and expected CleanPath output. Trace of "abc/def/../../..": the first two ".."
// remove def and abc, and the third has nothing before it, so ".." stays. In the rooted
// "/abc/def/../../.." the extra ".." is dropped at the root, giving "/". "..." and "..a" are
// ordinary names, not dot elements.
TEST(PathTest, CleanPosix) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/home/u/.config//zelk/", "/home/u/.config/zelk"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"..a/b", "..a/b"},
  };
  // The input is streamed into the failure message so that a failing row can be identified.
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in, PathStyle::kPosix), want) << in;
}

// "c:" cleans to "c:." because the volume stays in front and the empty rest becomes ".".
// "c:abc\..\..\.\.\..\def" is relative to the drive, so its extra ".." elements stay.
// "\\host\share" is a volume, and a separator after it is kept as its root.
TEST(PathTest, CleanWindows) {
  const std::pair<std::string, std::string> cases[] = {
      {"c:", "c:."},
      {"c:\\", "c:\\"},
      {"c:\\abc", "c:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"c:\\abc\\def\\..\\..", "c:\\"},
      {"c:\\..\\abc", "c:\\abc"},
      {"C:/Users/u/AppData/Roaming//zelk/", "C:\\Users\\u\\AppData\\Roaming\\zelk"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"\\\\host\\share\\a\\..\\..\\b", "\\\\host\\share\\b"},
      {"//host/share/x", "\\\\host\\share\\x"},
      {"\\abc", "\\abc"},
      {"abc/def", "abc\\def"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in, PathStyle::kWindows), want) << in;
}

// Joining {"/x/", "../y", "credentials.json"} gives "/x//../y/credentials.json", and cleaning lets
// the ".." remove x, leaving "/y/credentials.json".
TEST(PathTest, JoinDirBaseAbs) {
  EXPECT_EQ(JoinPath({"a", "b"}, PathStyle::kPosix), "a/b");
  EXPECT_EQ(JoinPath({"a", "", "b"}, PathStyle::kPosix), "a/b");
  EXPECT_EQ(JoinPath({"", "b"}, PathStyle::kPosix), "b");
  EXPECT_EQ(JoinPath({"", ""}, PathStyle::kPosix), "");
  EXPECT_EQ(JoinPath({"/x/", "../y", "credentials.json"}, PathStyle::kPosix), "/y/credentials.json");
  EXPECT_EQ(JoinPath({"C:\\Users\\u\\AppData\\Roaming", "zelk", "credentials.json"}, PathStyle::kWindows),
            "C:\\Users\\u\\AppData\\Roaming\\zelk\\credentials.json");

  // The directory of a file at the top keeps the root: "/" on POSIX, and the share with its
  // trailing backslash for UNC.
  EXPECT_EQ(DirPath("/x/y/credentials.json", PathStyle::kPosix), "/x/y");
  EXPECT_EQ(DirPath("/credentials.json", PathStyle::kPosix), "/");
  EXPECT_EQ(DirPath("credentials.json", PathStyle::kPosix), ".");
  EXPECT_EQ(DirPath("a//b//c", PathStyle::kPosix), "a/b");
  EXPECT_EQ(DirPath("C:\\x\\f", PathStyle::kWindows), "C:\\x");
  EXPECT_EQ(DirPath("\\\\host\\share\\f", PathStyle::kWindows), "\\\\host\\share\\");

  // A trailing separator is ignored, so "/x/y/" names "y".
  EXPECT_EQ(BasePath("/x/y/credentials.json", PathStyle::kPosix), "credentials.json");
  EXPECT_EQ(BasePath("/x/y/", PathStyle::kPosix), "y");
  EXPECT_EQ(BasePath("/", PathStyle::kPosix), "/");
  EXPECT_EQ(BasePath("", PathStyle::kPosix), ".");
  EXPECT_EQ(BasePath("C:\\x\\f", PathStyle::kWindows), "f");

  // In Windows style a drive without a root ("C:x") and a root without a volume ("\x") are both
  // relative; only a volume with a root, or a UNC share, count as absolute.
  EXPECT_TRUE(IsAbsPath("/x", PathStyle::kPosix));
  EXPECT_FALSE(IsAbsPath("x/y", PathStyle::kPosix));
  EXPECT_FALSE(IsAbsPath("", PathStyle::kPosix));
  EXPECT_TRUE(IsAbsPath("C:\\x", PathStyle::kWindows));
  EXPECT_TRUE(IsAbsPath("\\\\host\\share\\x", PathStyle::kWindows));
  EXPECT_FALSE(IsAbsPath("C:x", PathStyle::kWindows));
  EXPECT_FALSE(IsAbsPath("\\x", PathStyle::kWindows));
}

// Each case gives UserConfigDir only the listed variables; want holds the path when ok is true,
// else the exact error message. A relative XDG_CONFIG_HOME ("rel/xdg") falls back to
// $HOME/.config. macOS ignores XDG_CONFIG_HOME. On Windows an empty APPDATA is an error even when
// HOME is set.
TEST(UserConfigDirTest, PerOperatingSystem) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  struct Case {
    OsFamily os;
    Vars env;
    std::string want;  // or the error text
    bool ok;
  } cases[] = {
      {OsFamily::kUnix, {{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg", true},
      {OsFamily::kUnix, {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config", true},
      {OsFamily::kUnix, {{"XDG_CONFIG_HOME", "rel/xdg"}, {"HOME", "/home/u"}}, "/home/u/.config", true},
      {OsFamily::kUnix, {{"HOME", "/home/u"}}, "/home/u/.config", true},
      {OsFamily::kUnix, {}, "neither $XDG_CONFIG_HOME nor $HOME is set to an absolute path", false},
      {OsFamily::kUnix, {{"HOME", ""}}, "neither $XDG_CONFIG_HOME nor $HOME is set to an absolute path", false},
      {OsFamily::kUnix, {{"HOME", "relative"}, {"XDG_CONFIG_HOME", "x"}},
       "neither $XDG_CONFIG_HOME nor $HOME is set to an absolute path", false},
      {OsFamily::kMacOS, {{"HOME", "/Users/u"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/Users/u/Library/Application Support",
       true},
      {OsFamily::kMacOS, {}, "$HOME is not set to an absolute path", false},
      {OsFamily::kWindows, {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}}, "C:\\Users\\u\\AppData\\Roaming", true},
      {OsFamily::kWindows, {{"APPDATA", ""}, {"HOME", "/h"}}, "%AppData% is not defined", false},
      {OsFamily::kWindows, {}, "%AppData% is not defined", false},
  };
  for (const auto& c : cases) {
    zelk::testing::FakeEnv env;
    env.vars = c.env;
    auto got = UserConfigDir(c.os, env);
    // Asserting first keeps *got from being read on a failed result; want names the case that
    // failed.
    ASSERT_EQ(got.ok(), c.ok) << c.want;
    EXPECT_EQ(c.ok ? *got : got.error().message, c.want);
  }
}

// Keeps only the permission and special bits (07777) and drops the file-type bits, so results
// compare directly with modes such as 0600.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted so that comparisons do not depend on the order in which the directory lists its entries.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RealFileSystemTest : public ::testing::Test {
 protected:
  // A fixed umask of 022 makes created modes independent of the caller's umask; TearDown restores
  // the previous one.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  // The shared system instance; its temporary names come from the process's random source.
  FileSystem& fs = RealFileSystem();
  TempDir tmp;

 private:
  mode_t oldMask_ = 0;
};

// Only a missing file yields nullopt. The content has an embedded NUL, which shows that the read
// is byte-exact and does not stop at a zero byte.
TEST_F(RealFileSystemTest, ReadFile) {
  auto missing = fs.ReadFile(tmp.file("absent"), kLimit);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  WriteFileOrDie(tmp.file("f"), std::string("a\0b\n", 4));
  auto got = fs.ReadFile(tmp.file("f"), kLimit);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, std::string("a\0b\n", 4));

  // A directory is reported under "read", but a path through a regular file fails under "open" as
  // "not a directory", not as a missing file.
  auto dir = fs.ReadFile(tmp.path(), kLimit);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message, "read " + tmp.path() + ": is a directory");

  // A component that is a file is an error, not a missing file.
  auto notDir = fs.ReadFile(tmp.file("f") + "/x", kLimit);
  ASSERT_FALSE(notDir.ok());
  EXPECT_EQ(notDir.error().message, "open " + tmp.file("f") + "/x: not a directory");

  // No writer ever opens the pipe, so the call returning at all shows that ReadFile refuses it
  // without waiting on it.
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  auto fifo = fs.ReadFile(tmp.file("fifo"), kLimit);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message, "read " + tmp.file("fifo") + ": not a regular file");
}

// A Status that tests false means success. The parent "a" and the leaf both get 0700, since the
// 022 umask leaves those bits alone.
TEST_F(RealFileSystemTest, MakeDirs) {
  const std::string deep = tmp.file("a/b/c");
  ASSERT_FALSE(fs.MakeDirs(deep, 0700));
  EXPECT_EQ(modeOf(tmp.file("a")), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  // Existing directories are left as they are.
  ::chmod(tmp.file("a").c_str(), 0755);
  ASSERT_FALSE(fs.MakeDirs(tmp.file("a/b/c/"), 0700));
  ASSERT_FALSE(fs.MakeDirs(tmp.file("a/b/d"), 0700));
  EXPECT_EQ(modeOf(tmp.file("a")), 0755u);

  // The error names the component that could not be made ("file"), not the whole requested path.
  WriteFileOrDie(tmp.file("file"), "x");
  auto e = fs.MakeDirs(tmp.file("file/sub"), 0700);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "mkdir " + tmp.file("file") + ": not a directory");
}

// The first call creates the file with newMode 0600. After a chmod to 0640 the second call keeps
// 0640, and the directory listing shows that no temporary file stayed behind.
TEST_F(RealFileSystemTest, ReplaceFileCreatesKeepsModeAndLeavesNoTemporary) {
  const std::string path = tmp.file("credentials.json");
  ASSERT_FALSE(fs.ReplaceFile(path, "one\n", 0600));
  EXPECT_EQ(ReadFileOrDie(path), "one\n");
  EXPECT_EQ(modeOf(path), 0600u);

  ::chmod(path.c_str(), 0640);
  ASSERT_FALSE(fs.ReplaceFile(path, "two\n", 0600));
  EXPECT_EQ(ReadFileOrDie(path), "two\n");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"credentials.json"});

  // Replacing a directory fails at open. A missing parent fails while the temporary is created,
  // and that message names the target path, not the temporary name.
  auto e = fs.ReplaceFile(tmp.path(), "x", 0600);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "open " + tmp.path() + ": is a directory");

  auto noDir = fs.ReplaceFile(tmp.file("absent/f"), "x", 0600);
  ASSERT_TRUE(noDir);
  EXPECT_EQ(noDir->message, "create temporary file for " + tmp.file("absent/f") + ": no such file or directory");
}

// The link is relative and resolves from tmp. lstat shows the link is still a link after the call,
// so the new content went into the target.
TEST_F(RealFileSystemTest, ReplaceFileFollowsASymbolicLink) {
  ASSERT_FALSE(fs.MakeDirs(tmp.file("real"), 0700));
  WriteFileOrDie(tmp.file("real/target.json"), "old");
  ASSERT_EQ(::symlink("real/target.json", tmp.file("link.json").c_str()), 0);
  ASSERT_FALSE(fs.ReplaceFile(tmp.file("link.json"), "new", 0600));
  EXPECT_EQ(ReadFileOrDie(tmp.file("real/target.json")), "new");
  struct stat st;
  ASSERT_EQ(::lstat(tmp.file("link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A link to a file not yet there creates that file.
  ASSERT_EQ(::symlink("real/later.json", tmp.file("dangling.json").c_str()), 0);
  ASSERT_FALSE(fs.ReplaceFile(tmp.file("dangling.json"), "made", 0600));
  EXPECT_EQ(ReadFileOrDie(tmp.file("real/later.json")), "made");
  EXPECT_EQ(entries(tmp.file("real")), (std::vector<std::string>{"later.json", "target.json"}));
}

// Only ".zelk-tmp-" plus exactly 16 lower-case hexadecimal digits after "credentials.json"
// matches. The near misses (upper case, 15 or 17 digits, a "g", another base name, other suffixes)
// must all survive.
TEST_F(RealFileSystemTest, RemoveStaleTemporariesTouchesOnlyTheProgramsOwnNames) {
  const std::string path = tmp.file("credentials.json");
  // Names a user may well give their own files stay, whatever they look like.
  const std::vector<std::string> kept = {
      "credentials.json",
      "credentials.json.lock",
      "credentials.json.tmp-a1B2c3",
      "credentials.json.tmp-mine01",
      "credentials.json.zelk-tmp-0123456789ABCDEF",   // upper case: not ours
      "credentials.json.zelk-tmp-0123456789abcde",    // one digit short
      "credentials.json.zelk-tmp-0123456789abcdef0",  // one digit long
      "credentials.json.zelk-tmp-0123456789abcdeg",
      "other.json.zelk-tmp-0123456789abcdef",
  };
  for (const auto& name : kept) WriteFileOrDie(tmp.file(name), "x");
  // These two match the pattern exactly, so they are the only entries removed.
  WriteFileOrDie(tmp.file("credentials.json.zelk-tmp-0123456789abcdef"), "stale");
  WriteFileOrDie(tmp.file("credentials.json.zelk-tmp-ffffffffffffffff"), "stale");
  // A directory of that name is not a temporary file either.
  std::filesystem::create_directory(tmp.file("credentials.json.zelk-tmp-aaaaaaaaaaaaaaaa"));
  fs.RemoveStaleTemporaries(path);
  std::vector<std::string> want = kept;
  want.push_back("credentials.json.zelk-tmp-aaaaaaaaaaaaaaaa");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(tmp.path()), want);
}

TEST_F(RealFileSystemTest, ReplaceFileNamesItsTemporaryAsOnlyItDoes) {
  // A writer stopped before its rename leaves a file that the next removal
  // of stale temporaries recognises; so the two must agree on the name.
  const std::string path = tmp.file("credentials.json");
  // A user's file in another "tmp" style must outlast both a successful replacement and the
  // cleanup that follows it, unchanged.
  WriteFileOrDie(tmp.file("credentials.json.tmp-mine01"), "the user's own");
  ASSERT_FALSE(fs.ReplaceFile(path, "one", 0600));
  fs.RemoveStaleTemporaries(path);
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"credentials.json", "credentials.json.tmp-mine01"}));
  EXPECT_EQ(ReadFileOrDie(tmp.file("credentials.json.tmp-mine01")), "the user's own");
}

// FakeEnv supplies fixed random bytes, and the file created first carries the temporary name they
// produce. ReplaceFile then fails with "file exists" instead of writing over it, and
// credentials.json is never created.
TEST_F(RealFileSystemTest, TemporaryNamesComeFromTheEnvsRandomSource) {
  // With the random source fixed, every try picks the same name; a file
  // already there under that name leaves no other, and nothing is replaced.
  zelk::testing::FakeEnv env;
  env.random = "\x0f\x1e\x2d\x3c\x4b\x5a\x69\x78";
  std::unique_ptr<FileSystem> files = NewSystemFileSystem(env);
  const std::string path = tmp.file("credentials.json");
  WriteFileOrDie(path + ".zelk-tmp-0f1e2d3c4b5a6978", "left behind");
  Status st = files->ReplaceFile(path, "new", 0600);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->message, "create temporary file for " + path + ": file exists");
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"credentials.json.zelk-tmp-0f1e2d3c4b5a6978"}));
  // Files() returns the same object on every call.
  EXPECT_EQ(&env.Files(), &env.Files());  // the Env hands out one file system
}

// Runs body as the unprivileged user nobody (in a child process when this
// one runs as root, for whom permissions do not hold) and returns what it
// returned; dir is handed over to that user first.
std::string runUnprivileged(const std::string& dir, const std::function<std::string()>& body) {
  // A non-root user is already bound by file modes, so body runs in this process.
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  // Hands dir to nobody, so the user running the body owns it.
  if (::chown(dir.c_str(), kNobody, kNobody) != 0) return "chown failed";
  // Let the user reach dir through its parents.
  for (std::string p = DirPath(dir); p != "/" && p != "."; p = DirPath(p)) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0001);
  }
  // Supplementary groups and the group are dropped before the user, because after setuid to nobody
  // the process may no longer change its groups. The body's result travels back on standard
  // output, which Wait() collects.
  testing::Child child([&] {
    std::string result = ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0
                             ? body()
                             : "cannot become nobody";
    return ::write(1, result.data(), result.size()) == static_cast<ssize_t>(result.size()) ? 0 : 1;
  });
  return child.Wait().out;
}

// The file is made by nobody and then set to 0400. Replacement must fail with the same open error
// that writing in place would give, leave the content unchanged and leave no temporary file. Each
// check returns its own text, so a failure shows which step went wrong.
TEST_F(RealFileSystemTest, ReplaceFileRefusesAReadOnlyFileAsWritingItWould) {
  const std::string dir = tmp.file("d");
  ASSERT_FALSE(fs.MakeDirs(dir, 0700));
  const std::string path = dir + "/credentials.json";
  const std::string got = runUnprivileged(dir, [&]() -> std::string {
    if (auto e = fs.ReplaceFile(path, "mine", 0600)) return "first write: " + e->message;
    if (::chmod(path.c_str(), 0400) != 0) return "chmod failed";
    auto e = fs.ReplaceFile(path, "replaced", 0600);
    if (!e) return "a read-only file was replaced";
    if (ReadFileOrDie(path) != "mine") return "the file changed";
    if (entries(dir) != std::vector<std::string>{"credentials.json"}) return "a temporary file was left";
    return e->message;
  });
  EXPECT_EQ(got, "open " + path + ": permission denied");
}

// Mode 0300 gives write and search but not read, so the rename succeeds but the directory cannot
// be opened to flush it. The call must still report success, because the rename is the commit
// point.
TEST_F(RealFileSystemTest, ReplaceFileSucceedsOnceRenamedEvenWhenTheDirectoryCannotBeFlushed) {
  // A directory this user may write and search but not read: the rename
  // works, opening the directory to flush it does not.
  const std::string dir = tmp.file("d");
  ASSERT_FALSE(fs.MakeDirs(dir, 0700));
  const std::string path = dir + "/credentials.json";
  const std::string got = runUnprivileged(dir, [&]() -> std::string {
    if (::chmod(dir.c_str(), 0300) != 0) return "chmod failed";
    auto e = fs.ReplaceFile(path, "new", 0600);
    ::chmod(dir.c_str(), 0700);
    if (e) return e->message;
    return ReadFileOrDie(path);
  });
  EXPECT_EQ(got, "new");
}

// Mode 0500 forbids creating the lock file, and the error must be the open's "permission denied",
// not a later failure.
TEST_F(RealFileSystemTest, LockFileThatCannotBeCreatedReportsTheRealCause) {
  const std::string dir = tmp.file("d");
  ASSERT_FALSE(fs.MakeDirs(dir, 0700));
  const std::string lockPath = dir + "/credentials.json.lock";
  const std::string got = runUnprivileged(dir, [&]() -> std::string {
    if (::chmod(dir.c_str(), 0500) != 0) return "chmod failed";
    auto lock = fs.LockExclusive(lockPath, 0600, kNoWait);
    ::chmod(dir.c_str(), 0700);
    return lock.ok() ? "locked" : lock.error().message;
  });
  EXPECT_EQ(got, "open " + lockPath + ": permission denied");
}

// Another descriptor holds the flock. A 120 ms wait ends with ok and nullopt, because a busy lock
// is not an error.
TEST_F(RealFileSystemTest, LockWaitsABoundedTime) {
  const std::string lockPath = tmp.file("credentials.json.lock");
  int other = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  auto busy = fs.LockExclusive(lockPath, 0600, std::chrono::milliseconds(120));
  ASSERT_TRUE(busy.ok()) << busy.error().message;
  EXPECT_FALSE(busy->has_value()) << "locked while another holds the lock";

  // Released during the wait: the waiter gets it.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::close(other);
  });
  auto got = fs.LockExclusive(lockPath, 0600, std::chrono::seconds(30));
  release.join();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(got->has_value());
}

// 1000 bytes pass with a limit of 1000 and fail with 999. The messages use the unit that fits:
// "999-byte", "64 KiB" for 64 << 10, "16-byte".
TEST_F(RealFileSystemTest, ReadsAreBounded) {
  const std::string path = tmp.file("f");
  WriteFileOrDie(path, std::string(1000, 'x'));
  EXPECT_EQ(ReadWholeFile(path, 1000)->size(), 1000u);
  EXPECT_EQ((*fs.ReadFile(path, 1000))->size(), 1000u);
  auto whole = ReadWholeFile(path, 999);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().message, "read " + path + ": larger than the 999-byte limit");
  auto regular = fs.ReadFile(path, 512);
  ASSERT_FALSE(regular.ok());
  EXPECT_EQ(regular.error().message, "read " + path + ": larger than the 512-byte limit");

  // An endless device ends the read at the limit.
  auto zero = ReadWholeFile("/dev/zero", 64 << 10);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message, "read /dev/zero: larger than the 64 KiB limit");

  // Content beyond the size the file had when opened (a file that grows, or
  // one of /proc, whose size reads 0) is read to its end, within the limit.
  std::string big(200000, 'b');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  WriteFileOrDie(path, big);
  EXPECT_EQ(**fs.ReadFile(path, big.size()), big);
#ifdef __linux__
  // /proc files report a size of 0 yet have content, so the read must go on to end-of-file rather
  // than trust the size. The 16-byte limit is still enforced.
  auto status = fs.ReadFile("/proc/self/status", kLimit);
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_TRUE((*status)->starts_with("Name:\t")) << **status;
  auto small = fs.ReadFile("/proc/self/status", 16);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().message, "read /proc/self/status: larger than the 16-byte limit");
#endif
}

TEST_F(RealFileSystemTest, LockExcludesOthersUntilReleased) {
  const std::string lockPath = tmp.file("credentials.json.lock");
  // The lock file is created with the requested 0600.
  auto held = fs.LockExclusive(lockPath, 0600, kNoWait);
  ASSERT_TRUE(held.ok()) << held.error().message;
  EXPECT_EQ(modeOf(lockPath), 0600u);

  // flock locks belong to the open file description, so a second open in
  // this process competes like another process would.
  auto tryLock = [&] {
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
    bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  EXPECT_FALSE(tryLock());
  ASSERT_TRUE(held->has_value());
  { FileLock moved = std::move(**held); EXPECT_FALSE(tryLock()); }
  EXPECT_TRUE(tryLock());

  // Parent directories are not created for a lock file, so a missing one fails at open.
  auto bad = fs.LockExclusive(tmp.file("absent/x.lock"), 0600, kNoWait);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "open " + tmp.file("absent/x.lock") + ": no such file or directory");
}

// The reader of --body-file and of a subject token file: any kind of file.
TEST_F(RealFileSystemTest, ReadWholeFile) {
  // 200 KiB needs several reads, and the "\0end" tail checks that bytes after a NUL arrive too.
  const std::string big = std::string(200 * 1024, 'x') + std::string("\0end", 4);  // several reads
  WriteFileOrDie(tmp.file("f"), big);
  auto got = ReadWholeFile(tmp.file("f"), kLimit);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, big);

  // An empty file gives an empty string, not an error.
  WriteFileOrDie(tmp.file("empty"), "");
  auto empty = ReadWholeFile(tmp.file("empty"), kLimit);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");

  // An absolute symbolic link is followed to the file's content.
  ASSERT_EQ(::symlink(tmp.file("f").c_str(), tmp.file("link").c_str()), 0);
  auto viaLink = ReadWholeFile(tmp.file("link"), kLimit);
  ASSERT_TRUE(viaLink.ok());
  EXPECT_EQ(viaLink->size(), big.size());

  // The error prefixes match ReadFile's: open for a missing file or a file used as a directory,
  // read for a directory.
  const std::pair<std::string, std::string> failures[] = {
      {tmp.file("absent"), "open " + tmp.file("absent") + ": no such file or directory"},
      {tmp.path(), "read " + tmp.path() + ": is a directory"},
      {tmp.file("f") + "/x", "open " + tmp.file("f") + "/x: not a directory"},
  };
  for (const auto& [path, message] : failures) {
    auto r = ReadWholeFile(path, kLimit);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message, message);
  }

  // A named pipe is read to its end (unlike FileSystem::ReadFile, which
  // refuses it): a token or a body may come through one.
  ASSERT_EQ(::mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  // Opening for writing waits until the reader opens the pipe. Closing after six bytes gives the
  // reader end-of-file.
  std::thread writer([path = tmp.file("fifo")] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!::write(fd, "token\n", 6);
    ::close(fd);
  });
  auto fifo = ReadWholeFile(tmp.file("fifo"), kLimit);
  writer.join();
  ASSERT_TRUE(fifo.ok()) << fifo.error().message;
  EXPECT_EQ(*fifo, "token\n");
}

}  // namespace
}  // namespace zelk::platform
