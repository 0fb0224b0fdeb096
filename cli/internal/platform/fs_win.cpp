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

#include "cli/internal/platform/win32.h"

namespace zelk::platform {

using win32::PathError;
using win32::SystemPath;

Result<std::string> UserConfigDir() {
  return UserConfigDir(kHostOs, [](const char* name) -> const char* {
    // The lookup hands out a pointer: keep the last value of each name.
    static thread_local std::string held[4];
    static thread_local int next = 0;
    auto v = win32::GetEnv(name);
    if (!v) return nullptr;
    std::string& slot = held[next++ % 4];
    slot = std::move(*v);
    return slot.c_str();
  });
}

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempRandomLen = 6;

// Virus scanners, indexers and backup tools open files for a moment without
// sharing them; an operation refused for that is tried again for about a
// second before the refusal stands.
constexpr int kShareRetries = 20;
constexpr std::chrono::milliseconds kShareRetryInterval{50};

bool isTransientShareError(DWORD e) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED ||
         e == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// Runs op (a Win32 call returning BOOL) until it succeeds or fails for
// another reason than a passing share conflict; returns 0 or the error.
template <class Op>
DWORD withShareRetry(Op op) {
  for (int attempt = 0;; ++attempt) {
    if (op()) return 0;
    const DWORD e = ::GetLastError();
    if (!isTransientShareError(e) || attempt == kShareRetries) return e;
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

// Reads h to its end; a pipe whose writer closed has ended too.
Status readAll(HANDLE h, const std::string& path, std::string* data) {
  char chunk[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, chunk, sizeof chunk, &n, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE) return std::nullopt;
      return PathError("read", path, e);
    }
    if (n == 0) return std::nullopt;
    data->append(chunk, n);
  }
}

// A name for the temporary file beside path; unpredictable enough that
// CREATE_NEW rarely meets an existing one.
std::string tempName(const std::string& path, unsigned attempt) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  uint64_t seed = static_cast<uint64_t>(now.QuadPart) * 6364136223846793005u ^
                  (static_cast<uint64_t>(::GetCurrentProcessId()) << 32) ^ attempt;
  std::string temp = path + std::string(kTempInfix);
  for (size_t i = 0; i < kTempRandomLen; ++i) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    temp.push_back(kAlphabet[(seed >> 33) % 36]);
  }
  return temp;
}

class WindowsFileSystem : public FileSystem {
 public:
  Result<std::optional<std::string>> ReadFile(const std::string& path) override {
    Handle h(openForReading(path));
    if (!h.ok()) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
      if (isDirectory(path)) return Error{"read " + path + ": is a directory"};
      return PathError("open", path, e);
    }
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) return Error{"read " + path + ": not a regular file"};
    std::string data;
    LARGE_INTEGER size;
    if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) data.reserve(static_cast<size_t>(size.QuadPart));
    if (auto e = readAll(h.get(), path, &data)) return *e;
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

    // A new file gets the access list its mode asks for; an existing one
    // keeps its own, which ReplaceFileW carries over to the new content.
    auto security = securityFor(exists ? 0644 : newMode, /*directory=*/false);
    if (!security) return security.error();
    std::string temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD createError = 0;
    for (unsigned attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
      temp = tempName(path, attempt);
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
      // rename over the file is the commit instead.
      if (e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED || e == ERROR_CALL_NOT_IMPLEMENTED) e = 0xFFFFFFFF;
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
    const std::string prefix = BasePath(path) + std::string(kTempInfix);
    const std::string dir = DirPath(path);
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(SystemPath(JoinPath({dir, prefix + "*"})).c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return;
    const std::wstring wprefix = win32::Widen(prefix);
    do {
      std::wstring_view name = found.cFileName;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      if (name.size() == wprefix.size() + kTempRandomLen && name.substr(0, wprefix.size()) == wprefix) {
        ::DeleteFileW(SystemPath(JoinPath({dir, win32::Narrow(name)})).c_str());
      }
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
  }

  Result<FileLock> LockExclusive(const std::string& lockPath, uint32_t mode) override {
    auto security = securityFor(mode, /*directory=*/false);
    if (!security) return security.error();
    HANDLE h = ::CreateFileW(SystemPath(lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, attrsOf(*security), OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return PathError("open", lockPath, ::GetLastError());
    FileLock lock(reinterpret_cast<intptr_t>(h));
    OVERLAPPED ov = {};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &ov)) {
      return PathError("lock", lockPath, ::GetLastError());
    }
    return lock;
  }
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
  static WindowsFileSystem fs;
  return fs;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  Handle h(openForReading(path));
  if (!h.ok()) {
    const DWORD e = ::GetLastError();
    if (isDirectory(path)) return Error{"read " + path + ": is a directory"};
    return PathError("open", path, e);
  }
  std::string data;
  if (auto e = readAll(h.get(), path, &data)) return *e;
  return data;
}

}  // namespace zelk::platform
