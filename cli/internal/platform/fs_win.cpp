// The file system on Windows. Paths are UTF-8 in the program and UTF-16
// (long paths in their "\\?\" form) for the system. There are no permission
// bits: a mode without group or other bits (0700, 0600) asks for the
// owner-only access list, an explicit protected list granting the current
// user alone, set on what the program creates; other modes take what the
// parent directory passes on.
#include "cli/internal/platform/fs.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/win32.h"
#include "cli/internal/platform/writer.h"

namespace zelk::platform {

using win32::PathError;
using win32::SystemPath;

namespace {

// How often a waiting LockExclusive tries the lock again.
constexpr std::chrono::milliseconds kLockRetryInterval{50};

// Virus scanners, indexers and backup tools open files for a moment without
// sharing them; an operation refused for that is tried again for about a
// second before the refusal stands.
constexpr int kShareRetries = 20;
constexpr std::chrono::milliseconds kShareRetryInterval{50};

// A replacement meets "access denied" too while another process holds the
// file open for a moment (a file pending deletion, a scanner's handle).
bool isTransientShareError(DWORD e, bool accessDeniedPasses) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_UNABLE_TO_REMOVE_REPLACED ||
         (accessDeniedPasses && e == ERROR_ACCESS_DENIED);
}

// Runs op (a Win32 call returning BOOL) until it succeeds or fails for
// another reason than a passing share conflict; returns 0 or the error.
template <class Op>
DWORD withShareRetry(Op op, bool accessDeniedPasses = true) {
  for (int attempt = 0;; ++attempt) {
    if (op()) return 0;
    const DWORD e = ::GetLastError();
    if (!isTransientShareError(e, accessDeniedPasses) || attempt == kShareRetries) return e;
    std::this_thread::sleep_for(kShareRetryInterval);
  }
}

bool ownerOnlyMode(uint32_t mode) { return (mode & 077) == 0; }

// The owner-only security attributes for a mode that asks for them; nullptr
// (the parent's inherited list) otherwise.
Result<std::shared_ptr<win32::OwnerOnly>> securityFor(uint32_t mode, bool directory) {
  if (!ownerOnlyMode(mode)) return std::shared_ptr<win32::OwnerOnly>();
  return win32::OwnerOnly::Make(directory);
}

SECURITY_ATTRIBUTES* attrsOf(const std::shared_ptr<win32::OwnerOnly>& o) { return o ? o->Attributes() : nullptr; }

DWORD attributesOf(const std::string& path) { return ::GetFileAttributesW(SystemPath(path).c_str()); }

bool isDirectory(const std::string& path) {
  const DWORD attrs = attributesOf(path);
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

HANDLE openForReading(const std::string& path) {
  return ::CreateFileW(SystemPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Reads h to its end, straight into *data, which already holds `used`
// bytes and may be larger (the room for the rest). A pipe whose writer
// closed has ended too. Never more than maxBytes + 1 bytes are read: one
// byte past the limit tells a stream that is too long.
Status readAll(HANDLE h, const std::string& path, size_t maxBytes, std::string* data, size_t used = 0) {
  const size_t limit = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
  for (;;) {
    if (used == data->size()) {
      if (used >= limit) break;
      data->resize(used > limit / 2 ? limit : std::min(limit, std::max<size_t>(used * 2, 64 * 1024)));
    }
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data->size() - used, 1u << 30));
    if (!::ReadFile(h, data->data() + used, want, &n, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE) break;
      data->clear();
      return PathError("read", path, e);
    }
    if (n == 0) break;
    used += n;
  }
  data->resize(used);
  if (used > maxBytes) {
    data->clear();
    return Error{"read " + path + ": " + TooLargeMessage(maxBytes)};
  }
  return std::nullopt;
}

// Whether this user may open the existing file at path for writing (its
// access list grants that): 0 or the system's error.
DWORD mayWrite(const std::string& path) {
  HANDLE h = INVALID_HANDLE_VALUE;
  const DWORD e = withShareRetry([&] {
    h = ::CreateFileW(SystemPath(path).c_str(), FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h != INVALID_HANDLE_VALUE;
  }, /*accessDeniedPasses=*/false);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  return e;
}

class WindowsFileSystem : public FileSystem {
 public:
  explicit WindowsFileSystem(Env& env) : env_(env) {}

  Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes) override {
    Handle h(openForReading(path));
    if (!h.ok()) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
      if (isDirectory(path)) return Error{"read " + path + ": is a directory"};
      return PathError("open", path, e);
    }
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) return Error{"read " + path + ": not a regular file"};
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(h.get(), &size)) size.QuadPart = 0;
    if (static_cast<uint64_t>(size.QuadPart) > maxBytes) {
      return Error{"read " + path + ": " + TooLargeMessage(maxBytes)};
    }
    // Room for the whole file and one byte more, which sees its end without
    // a second allocation (or that it grew while being read).
    std::string data(std::min(static_cast<size_t>(size.QuadPart) + 1, maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1),
                     '\0');
    if (auto e = readAll(h.get(), path, maxBytes, &data)) return *e;
    return std::optional<std::string>(std::move(data));
  }

  Status MakeDirs(const std::string& rawPath, uint32_t mode) override {
    const std::string path = CleanPath(rawPath);
    const DWORD attrs = attributesOf(path);
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (attrs & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
      return PathError("mkdir", path, ERROR_DIRECTORY);
    }
    const std::string parent = DirPath(path);
    if (parent != path && parent != ".") {
      if (auto e = MakeDirs(parent, mode)) return e;
    }
    auto security = securityFor(mode, /*directory=*/true);
    if (!security) return security.error();
    if (!::CreateDirectoryW(SystemPath(path).c_str(), attrsOf(*security))) {
      const DWORD e = ::GetLastError();
      // Another process may have made it in the meantime.
      if (e == ERROR_ALREADY_EXISTS && isDirectory(path)) return std::nullopt;
      return PathError("mkdir", path, e);
    }
    return std::nullopt;
  }

  Status ReplaceFile(const std::string& path, std::string_view data, uint32_t newMode) override {
    const DWORD attrs = attributesOf(path);
    const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
    if (exists && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return Error{"open " + path + ": is a directory"};
    if (exists) {
      // The replacement below would replace even a file its owner made
      // read-only; refuse what writing the file in place would refuse: the
      // read-only attribute (which holds for administrators too) and an
      // access list that grants no writing.
      const DWORD e = (attrs & FILE_ATTRIBUTE_READONLY) ? ERROR_ACCESS_DENIED : mayWrite(path);
      if (e) return PathError("open", path, e);
    }

    // A new file gets the access list its mode asks for; an existing one
    // keeps its own, which ReplaceFileW carries over to the new content.
    auto security = securityFor(exists ? 0644 : newMode, /*directory=*/false);
    if (!security) return security.error();
    std::string temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD createError = 0;
    for (unsigned attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
      temp = TemporaryFileName(env_, path);
      h = ::CreateFileW(SystemPath(temp).c_str(), GENERIC_WRITE, 0, attrsOf(*security), CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        createError = ::GetLastError();
        if (createError != ERROR_FILE_EXISTS && createError != ERROR_ALREADY_EXISTS) break;
      }
    }
    if (h == INVALID_HANDLE_VALUE) return PathError("create temporary file for", path, createError);

    const std::wstring wtemp = SystemPath(temp);
    auto fail = [&](std::string_view op, DWORD err) -> Status {
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
      ::DeleteFileW(wtemp.c_str());
      return PathError(op, path, err);
    };
    while (!data.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      DWORD n = 0;
      if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return fail("write", ::GetLastError());
      data.remove_prefix(n);
    }
    if (!::FlushFileBuffers(h)) return fail("sync", ::GetLastError());
    ::CloseHandle(h);
    h = INVALID_HANDLE_VALUE;

    const std::wstring wpath = SystemPath(path);
    DWORD e = 0;
    if (exists) {
      e = withShareRetry([&] {
        return ::ReplaceFileW(wpath.c_str(), wtemp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                              nullptr);
      });
      // Where the file system cannot replace (some network shares), a
      // rename over the file is the commit instead. So it is where
      // ReplaceFileW moved the old file away but could not move the new one
      // into its place: the new content is then only in the temporary file,
      // which must reach the file's name, never be deleted.
      if (e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED || e == ERROR_CALL_NOT_IMPLEMENTED ||
          e == ERROR_UNABLE_TO_MOVE_REPLACEMENT || e == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        e = 0xFFFFFFFF;
      }
    }
    if (!exists || e == 0xFFFFFFFF) {
      e = withShareRetry([&] {
        return ::MoveFileExW(wtemp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      });
    }
    if (e != 0) return fail("rename", e);
    return std::nullopt;
  }

  void RemoveStaleTemporaries(const std::string& path) override {
    const std::string base = BasePath(path);
    const std::string dir = DirPath(path);
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(SystemPath(JoinPath({dir, base + "*"})).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
      // Regular files only: no directory, no link of any kind.
      if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
      const std::string name = win32::Narrow(found.cFileName);
      if (IsTemporaryFileName(name, base)) ::DeleteFileW(SystemPath(JoinPath({dir, name})).c_str());
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
  }

  Result<std::optional<FileLock>> LockExclusive(const std::string& lockPath, uint32_t mode,
                                                std::chrono::milliseconds wait) override {
    auto security = securityFor(mode, /*directory=*/false);
    if (!security) return security.error();
    const std::wstring wpath = SystemPath(lockPath);
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, attrsOf(*security), OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD first = ::GetLastError();
      // An existing lock file this user may only read still serves for
      // LockFileEx; when there is none, the first refusal is the real cause.
      if (first == ERROR_ACCESS_DENIED) {
        h = ::CreateFileW(wpath.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
      }
      if (h == INVALID_HANDLE_VALUE) return PathError("open", lockPath, first);
    }
    FileLock lock(reinterpret_cast<intptr_t>(h));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      OVERLAPPED ov = {};
      if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &ov)) break;
      const DWORD e = ::GetLastError();
      if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) return PathError("lock", lockPath, e);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::optional<FileLock>();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLockRetryInterval, deadline - now));
    }
    return std::optional<FileLock>(std::move(lock));
  }

 private:
  Env& env_;
};

}  // namespace

void FileLock::release() {
  if (handle_ == kNoHandle) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED ov = {};
  ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
  ::CloseHandle(h);
  handle_ = kNoHandle;
}

FileSystem& RealFileSystem() {
  static WindowsFileSystem fs(DefaultEnv());
  return fs;
}

std::unique_ptr<FileSystem> NewSystemFileSystem(Env& env) { return std::make_unique<WindowsFileSystem>(env); }

Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  Handle h(openForReading(path));
  if (!h.ok()) {
    const DWORD e = ::GetLastError();
    if (isDirectory(path)) return Error{"read " + path + ": is a directory"};
    return PathError("open", path, e);
  }
  std::string data;
  if (auto e = readAll(h.get(), path, maxBytes, &data)) return *e;
  return data;
}

}  // namespace zelk::platform
