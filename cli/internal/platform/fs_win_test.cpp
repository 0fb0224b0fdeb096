// The Windows file system: what owner-only, the crash-safe replacement and
// the advisory lock mean there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cli/internal/platform/fs.h"
#include "cli/internal/platform/win32.h"
#include "tests/support/process.h"

namespace zelk::platform {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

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

size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(win32::Widen(dir)); it != std::filesystem::directory_iterator();
       ++it) {
    ++n;
  }
  return n;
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
  auto tryLock = [&] {
    HANDLE h = ::CreateFileW(win32::Widen(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    OVERLAPPED ov = {};
    bool got = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov);
    ::CloseHandle(h);
    return got;
  };
  {
    auto lock = RealFileSystem().LockExclusive(lockPath, 0600);
    ASSERT_TRUE(lock) << lock.error().message;
    expectOwnerOnly(lockPath);
    EXPECT_FALSE(tryLock());
  }
  EXPECT_TRUE(tryLock());
  if (win32::RunningUnderWine()) GTEST_SKIP() << kNoListsUnderWine;
}

TEST(WindowsFileSystemTest, ReadFileAndErrorTexts) {
  TempDir tmp;
  FileSystem& fs = RealFileSystem();
  auto missing = fs.ReadFile(tmp.file("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto dir = fs.ReadFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "read " + tmp.path() + ": is a directory");
  WriteFileOrDie(tmp.file("f"), std::string("a\r\nb\x1a" "c", 6));
  auto f = fs.ReadFile(tmp.file("f"));
  ASSERT_TRUE(f && f->has_value());
  EXPECT_EQ(**f, std::string("a\r\nb\x1a" "c", 6)) << "bytes as they are: no CR LF or Ctrl-Z handling";

  auto whole = ReadWholeFile(tmp.file("missing/f"));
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
  auto got = fs.ReadFile(path);
  ASSERT_TRUE(got && got->has_value()) << (got ? "missing" : got.error().message);
  EXPECT_EQ(**got, "longer");
  expectOwnerOnly(path);
  auto lock = fs.LockExclusive(path + ".lock", 0600);
  EXPECT_TRUE(lock);
  if (win32::RunningUnderWine()) GTEST_SKIP() << kNoListsUnderWine;
}

TEST(WindowsFileSystemTest, UserConfigDirIsAppDataReadInUtf16) {
  const auto saved = win32::GetEnv("APPDATA");
  ASSERT_EQ(_wputenv_s(L"APPDATA", L"C:\\Users\\J\u00f6rg\\AppData\\Roaming"), 0);
  auto dir = UserConfigDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "C:\\Users\\J\xc3\xb6rg\\AppData\\Roaming");
  ASSERT_EQ(_wputenv_s(L"APPDATA", L""), 0);
  auto none = UserConfigDir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "%AppData% is not defined");
  if (saved) _wputenv_s(L"APPDATA", win32::Widen(*saved).c_str());
}

}  // namespace
}  // namespace zelk::platform
