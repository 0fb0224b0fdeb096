// The Windows file system: what owner-only, the crash-safe replacement and
// the advisory lock mean there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/fs.h"
#include "cli/internal/platform/win32.h"
#include "tests/support/fake_env.h"
#include "tests/support/process.h"

namespace zelk::platform {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

constexpr size_t kLimit = 1 << 20;
constexpr std::chrono::milliseconds kNoWait{0};

// Wine keeps no access lists on the Linux file system (it derives them from
// the mode bits), so under Wine what was set cannot be read back; the tests
// check everything else and then say so in their skip message.
constexpr const char* kNoListsUnderWine =
    "the rest was checked; access lists cannot be read back under Wine, which keeps none on the Linux file system";

void expectOwnerOnly(const std::string& path, bool want = true) {
  if (win32::RunningUnderWine()) return;
  auto r = win32::IsOwnerOnly(path);
  ASSERT_TRUE(r) << r.error().message;
  if (*r != want) {
    auto text = win32::SecurityText(path);
    ADD_FAILURE() << path << (want ? " is not" : " is") << " owner-only: " << (text ? *text : text.error().message);
  }
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(win32::Widen(dir))) {
    names.push_back(win32::Narrow(e.path().filename().wstring()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

size_t entriesIn(const std::string& dir) { return entries(dir).size(); }

// Whether another handle can take the lock on lockPath now.
bool otherCanLock(const std::string& lockPath) {
  HANDLE h = ::CreateFileW(win32::Widen(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov = {};
  bool got = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov);
  ::CloseHandle(h);
  return got;
}

TEST(WindowsFileSystemTest, OwnerOnlyDescriptorGrantsTheUserAloneAndIsProtected) {
  for (bool directory : {false, true}) {
    auto o = win32::OwnerOnly::Make(directory);
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_TRUE((*o)->GrantsTheUserAlone(directory));
    EXPECT_FALSE((*o)->GrantsTheUserAlone(!directory)) << "inheritance only for a directory";
    EXPECT_EQ((*o)->Attributes()->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE((*o)->Attributes()->bInheritHandle);
  }
  auto sid = win32::CurrentUserSid();
  ASSERT_TRUE(sid);
  EXPECT_EQ(sid->rfind("S-1-", 0), 0u) << *sid;
}

TEST(WindowsFileSystemTest, OwnerOnlyModesBecomeAProtectedListForTheUserAlone) {
  TempDir tmp;
  FileSystem& fs = RealFileSystem();
  ASSERT_FALSE(fs.MakeDirs(tmp.file("a/b"), 0700));
  expectOwnerOnly(tmp.file("a"));
  expectOwnerOnly(tmp.file("a/b"));
  ASSERT_FALSE(fs.ReplaceFile(tmp.file("a/b/credentials.json"), "{}\n", 0600));
  expectOwnerOnly(tmp.file("a/b/credentials.json"));
  EXPECT_EQ(ReadFileOrDie(tmp.file("a/b/credentials.json")), "{}\n");

  // A mode with group or other bits keeps what the parent passes on.
  ASSERT_FALSE(fs.MakeDirs(tmp.file("shared"), 0755));
  expectOwnerOnly(tmp.file("shared"), false);
  // An existing directory is left as it is.
  ASSERT_FALSE(fs.MakeDirs(tmp.file("shared"), 0700));
  expectOwnerOnly(tmp.file("shared"), false);
  if (win32::RunningUnderWine()) GTEST_SKIP() << kNoListsUnderWine;
}

TEST(WindowsFileSystemTest, ReplaceFileReplacesLeavesNoTemporaryAndKeepsTheList) {
  TempDir tmp;
  FileSystem& fs = RealFileSystem();
  const std::string path = tmp.file("f.json");
  ASSERT_FALSE(fs.ReplaceFile(path, "one", 0600));
  ASSERT_FALSE(fs.ReplaceFile(path, "two, longer", 0644));
  EXPECT_EQ(ReadFileOrDie(path), "two, longer");
  expectOwnerOnly(path);  // the existing file's list is kept, whatever the new mode
  EXPECT_EQ(entriesIn(tmp.path()), 1u);

  auto e = fs.ReplaceFile(tmp.path(), "x", 0600);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "open " + tmp.path() + ": is a directory");
  if (win32::RunningUnderWine()) GTEST_SKIP() << kNoListsUnderWine;
}

TEST(WindowsFileSystemTest, ReplaceFileWaitsForAPassingShareConflict) {
  TempDir tmp;
  const std::string path = tmp.file("busy.json");
  WriteFileOrDie(path, "old");
  // A scanner's way: open without sharing delete or write, for a moment.
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread release([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::CloseHandle(h);
  });
  auto e = RealFileSystem().ReplaceFile(path, "new", 0600);
  release.join();
  EXPECT_FALSE(e) << e->message;
  EXPECT_EQ(ReadFileOrDie(path), "new");
}

TEST(WindowsFileSystemTest, LockExcludesOthersUntilReleased) {
  TempDir tmp;
  const std::string lockPath = tmp.file("credentials.json.lock");
  {
    auto lock = RealFileSystem().LockExclusive(lockPath, 0600, kNoWait);
    ASSERT_TRUE(lock) << lock.error().message;
    ASSERT_TRUE(lock->has_value());
    expectOwnerOnly(lockPath);
    EXPECT_FALSE(otherCanLock(lockPath));
  }
  EXPECT_TRUE(otherCanLock(lockPath));
  if (win32::RunningUnderWine()) GTEST_SKIP() << kNoListsUnderWine;
}

TEST(WindowsFileSystemTest, LockWaitsABoundedTime) {
  TempDir tmp;
  const std::string lockPath = tmp.file("credentials.json.lock");
  // Another holder: LockFileEx locks belong to the handle, so a second
  // handle in this process competes as another process would.
  HANDLE other = ::CreateFileW(win32::Widen(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  OVERLAPPED ov = {};
  ASSERT_TRUE(::LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov));

  auto busy = RealFileSystem().LockExclusive(lockPath, 0600, std::chrono::milliseconds(120));
  ASSERT_TRUE(busy) << busy.error().message;
  EXPECT_FALSE(busy->has_value()) << "locked while another holds the lock";

  // Released during the wait: the waiter gets it.
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::CloseHandle(other);
  });
  auto got = RealFileSystem().LockExclusive(lockPath, 0600, std::chrono::seconds(30));
  release.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->has_value());
}

TEST(WindowsFileSystemTest, RemoveStaleTemporariesTouchesOnlyTheProgramsOwnNames) {
  TempDir tmp;
  FileSystem& fs = RealFileSystem();
  const std::string path = tmp.file("credentials.json");
  // Names a user may well give their own files stay, whatever they look
  // like. (The file system ignores case: no two names differ in case alone.)
  const std::vector<std::string> kept = {
      "credentials.json",
      "credentials.json.lock",
      "credentials.json.tmp-a1B2c3",
      "credentials.json.zelk-tmp-ABCDEF0123456789",   // upper case: not ours
      "credentials.json.zelk-tmp-0123456789abcde",    // one digit short
      "credentials.json.zelk-tmp-0123456789abcdef0",  // one digit long
      "credentials.json.zelk-tmp-0123456789abcdeg",
      "other.json.zelk-tmp-0123456789abcdef",
  };
  for (const auto& name : kept) WriteFileOrDie(tmp.file(name), "x");
  WriteFileOrDie(tmp.file("credentials.json.zelk-tmp-0123456789abcdef"), "stale");
  WriteFileOrDie(tmp.file("credentials.json.zelk-tmp-ffffffffffffffff"), "stale");
  // A directory of that name is not a temporary file either.
  ASSERT_FALSE(fs.MakeDirs(tmp.file("credentials.json.zelk-tmp-aaaaaaaaaaaaaaaa"), 0700));
  fs.RemoveStaleTemporaries(path);
  std::vector<std::string> want = kept;
  want.push_back("credentials.json.zelk-tmp-aaaaaaaaaaaaaaaa");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(tmp.path()), want);

  // The replacement's own temporary file is one of the names removed.
  zelk::testing::FakeEnv env;
  const std::string temp = BasePath(TemporaryFileName(env, path));
  EXPECT_TRUE(IsTemporaryFileName(temp, "credentials.json")) << temp;
  EXPECT_EQ(temp.size(), std::string("credentials.json.zelk-tmp-").size() + 16) << temp;
}

TEST(WindowsFileSystemTest, ReplaceFileRefusesAReadOnlyFileAsWritingItWould) {
  TempDir tmp;
  FileSystem& fs = RealFileSystem();
  const std::string path = tmp.file("credentials.json");
  ASSERT_FALSE(fs.ReplaceFile(path, "mine", 0600));
  const std::wstring wpath = win32::Widen(path);
  ASSERT_TRUE(::SetFileAttributesW(wpath.c_str(), FILE_ATTRIBUTE_READONLY));
  auto e = fs.ReplaceFile(path, "replaced", 0600);
  ::SetFileAttributesW(wpath.c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(e) << "a read-only file was replaced";
  EXPECT_EQ(e->message, "open " + path + ": permission denied");
  EXPECT_EQ(ReadFileOrDie(path), "mine");
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"credentials.json"}) << "a temporary file was left";
}

TEST(WindowsFileSystemTest, ReadsAreBounded) {
  TempDir tmp;
  FileSystem& fs = RealFileSystem();
  const std::string path = tmp.file("f");
  WriteFileOrDie(path, std::string(1000, 'x'));
  EXPECT_EQ(ReadWholeFile(path, 1000)->size(), 1000u);
  EXPECT_EQ((*fs.ReadFile(path, 1000))->size(), 1000u);
  auto whole = ReadWholeFile(path, 999);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message, "read " + path + ": larger than the 999-byte limit");
  auto regular = fs.ReadFile(path, 512);
  ASSERT_FALSE(regular);
  EXPECT_EQ(regular.error().message, "read " + path + ": larger than the 512-byte limit");

  // A file read in many pieces comes back whole.
  std::string big(200000, 'b');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  WriteFileOrDie(path, big);
  EXPECT_EQ(**fs.ReadFile(path, big.size()), big);
  EXPECT_EQ(*ReadWholeFile(path, big.size()), big);

  // A pipe that never ends (a token handed over by an endless writer) ends
  // the read at the limit; one whose writer closes ends with its content.
  for (const bool endless : {true, false}) {
    const std::string name =
        "\\\\.\\pipe\\zelk-test-" + std::to_string(::GetCurrentProcessId()) + (endless ? "-endless" : "-short");
    HANDLE pipe = ::CreateNamedPipeW(win32::Widen(name).c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                     64 << 10, 64 << 10, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    std::thread writer([pipe, endless] {
      ::ConnectNamedPipe(pipe, nullptr);
      const std::string chunk(16 << 10, 'z');
      DWORD n = 0;
      if (endless) {
        while (::WriteFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr)) {
        }
      } else {
        ::WriteFile(pipe, "token", 5, &n, nullptr);
        ::FlushFileBuffers(pipe);
      }
      ::CloseHandle(pipe);
    });
    auto got = ReadWholeFile(name, 64 << 10);
    if (!got && got.error().message.rfind("open ", 0) == 0) {
      // Never connected: the writer still waits for a reader.
      ::CloseHandle(::CreateFileW(win32::Widen(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    }
    writer.join();
    if (endless) {
      EXPECT_EQ(got ? "read it all" : got.error().message, "read " + name + ": larger than the 64 KiB limit");
    } else {
      EXPECT_EQ(got ? *got : got.error().message, "token");
    }
  }
}

TEST(WindowsFileSystemTest, ReadFileAndErrorTexts) {
  TempDir tmp;
  FileSystem& fs = RealFileSystem();
  auto missing = fs.ReadFile(tmp.file("none.json"), kLimit);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto dir = fs.ReadFile(tmp.path(), kLimit);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "read " + tmp.path() + ": is a directory");
  WriteFileOrDie(tmp.file("f"), std::string("a\r\nb\x1a" "c", 6));
  auto f = fs.ReadFile(tmp.file("f"), kLimit);
  ASSERT_TRUE(f && f->has_value());
  EXPECT_EQ(**f, std::string("a\r\nb\x1a" "c", 6)) << "bytes as they are: no CR LF or Ctrl-Z handling";

  auto whole = ReadWholeFile(tmp.file("missing/f"), kLimit);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message, "open " + tmp.file("missing/f") + ": no such file or directory");
}

TEST(WindowsFileSystemTest, NonAsciiAndLongPaths) {
  TempDir tmp;
  FileSystem& fs = RealFileSystem();
  // "zelk-\u00e9\u4e2d" in UTF-8, and a path far past the classic 260 characters.
  std::string dir = tmp.file("zelk-\xc3\xa9\xe4\xb8\xad");
  for (int i = 0; i < 6; ++i) dir += "/" + std::string(50, static_cast<char>('a' + i));
  ASSERT_GT(dir.size(), 300u);
  const std::string path = dir + "/credentials.json";
  ASSERT_FALSE(fs.MakeDirs(dir, 0700));
  ASSERT_FALSE(fs.ReplaceFile(path, "long", 0600));
  ASSERT_FALSE(fs.ReplaceFile(path, "longer", 0600));
  auto got = fs.ReadFile(path, kLimit);
  ASSERT_TRUE(got && got->has_value()) << (got ? "missing" : got.error().message);
  EXPECT_EQ(**got, "longer");
  expectOwnerOnly(path);
  auto lock = fs.LockExclusive(path + ".lock", 0600, kNoWait);
  EXPECT_TRUE(lock && lock->has_value());
  if (win32::RunningUnderWine()) GTEST_SKIP() << kNoListsUnderWine;
}

// The process's own Env reads the environment block in UTF-16.
TEST(WindowsFileSystemTest, UserConfigDirIsAppDataReadInUtf16) {
  const auto saved = win32::GetEnv("APPDATA");
  ASSERT_EQ(_wputenv_s(L"APPDATA", L"C:\\Users\\J\u00f6rg\\AppData\\Roaming"), 0);
  auto dir = UserConfigDir(DefaultEnv());
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "C:\\Users\\J\xc3\xb6rg\\AppData\\Roaming");
  ASSERT_EQ(_wputenv_s(L"APPDATA", L""), 0);
  auto none = UserConfigDir(DefaultEnv());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "%AppData% is not defined");
  if (saved) _wputenv_s(L"APPDATA", win32::Widen(*saved).c_str());
}

// A file system made on an Env names its temporary files from that Env's
// random bytes; the process's Env draws them from CNG.
TEST(WindowsFileSystemTest, TemporaryNamesComeFromTheEnvsRandomSource) {
  TempDir tmp;
  zelk::testing::FakeEnv env;
  const std::string path = tmp.file("credentials.json");
  EXPECT_EQ(BasePath(TemporaryFileName(env, path)), "credentials.json.zelk-tmp-0123456789abcdef");
  std::unique_ptr<FileSystem> fs = NewSystemFileSystem(env);
  ASSERT_FALSE(fs->ReplaceFile(path, "saved", 0600));
  auto got = fs->ReadFile(path, kLimit);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "saved");

  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(DefaultEnv().RandomBytes(a, sizeof a));
  ASSERT_TRUE(DefaultEnv().RandomBytes(b, sizeof b));
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
  EXPECT_NE(TemporaryFileName(DefaultEnv(), path), TemporaryFileName(DefaultEnv(), path));
}

}  // namespace
}  // namespace zelk::platform
