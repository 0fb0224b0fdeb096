#include "cli/internal/platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "cli/internal/platform/crypto.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/writer.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zelk::platform {

// ---------------------------------------------------------------------------
// Paths

namespace {

bool isSep(char c, PathStyle style) { return c == '/' || (style == PathStyle::kWindows && c == '\\'); }

char sepOf(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading volume name: "C:" or "\\host\share" on Windows,
// nothing on POSIX.
size_t volumeNameLen(std::string_view p, PathStyle style) {
  if (style != PathStyle::kWindows) return 0;
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  // \\host\share
  if (p.size() >= 5 && isSep(p[0], style) && isSep(p[1], style) && !isSep(p[2], style) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !isSep(p[n], style)) ++n;
    if (n + 1 < p.size() && !isSep(p[n + 1], style)) {
      ++n;
      while (n < p.size() && !isSep(p[n], style)) ++n;
      return n;
    }
  }
  return 0;
}

std::string fromSlash(std::string s, PathStyle style) {
  if (style == PathStyle::kWindows) {
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
  }
  return s;
}

}  // namespace

std::string CleanPath(std::string_view original, PathStyle style) {
  const char sep = sepOf(style);
  const size_t volLen = volumeNameLen(original, style);
  const std::string vol = fromSlash(std::string(original.substr(0, volLen)), style);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && isSep(original[0], style)) return vol;  // a UNC root
    return vol + ".";
  }
  const bool rooted = isSep(path[0], style);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r], style)) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1], style))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2], style))) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != sep) out.pop_back();
        if (out.size() > dotdot && out.back() == sep) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !isSep(path[r], style); ++r) out.push_back(path[r] == '/' ? sep : path[r]);
    }
  }
  if (out.empty()) out.push_back('.');
  return vol + out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems, PathStyle style) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back(sepOf(style));
    joined += e;
    any = true;
  }
  return any ? CleanPath(joined, style) : std::string();
}

std::string DirPath(std::string_view path, PathStyle style) {
  const size_t volLen = volumeNameLen(path, style);
  size_t i = path.size();
  while (i > volLen && !isSep(path[i - 1], style)) --i;
  std::string dir = CleanPath(path.substr(volLen, i - volLen), style);
  if (dir == "." && volLen > 2) return fromSlash(std::string(path.substr(0, volLen)), style);  // a UNC root
  return fromSlash(std::string(path.substr(0, volLen)), style) + dir;
}

std::string BasePath(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(volumeNameLen(path, style));
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1], style)) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, sepOf(style));
  return std::string(path);
}

bool IsAbsPath(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return !path.empty() && path[0] == '/';
  const size_t volLen = volumeNameLen(path, style);
  if (volLen > 2) return true;  // UNC
  if (volLen == 0) return false;
  return path.size() > volLen && isSep(path[volLen], style);
}

// ---------------------------------------------------------------------------
// The per-user configuration directory

Result<std::string> UserConfigDir(OsFamily os, const Env& env) {
  auto get = [&](const char* name) { return env.Value(name); };
  switch (os) {
    case OsFamily::kWindows: {
      std::string dir = get("APPDATA");
      if (dir.empty()) return Error{"%AppData% is not defined"};
      return dir;
    }
    case OsFamily::kMacOS: {
      std::string home = get("HOME");
      if (!IsAbsPath(home, PathStyle::kPosix)) return Error{"$HOME is not set to an absolute path"};
      return home + "/Library/Application Support";
    }
    case OsFamily::kUnix:
      break;
  }
  // The XDG base directory rules: a relative $XDG_CONFIG_HOME is ignored.
  std::string xdg = get("XDG_CONFIG_HOME");
  if (IsAbsPath(xdg, PathStyle::kPosix)) return xdg;
  std::string home = get("HOME");
  if (IsAbsPath(home, PathStyle::kPosix)) return home + "/.config";
  return Error{"neither $XDG_CONFIG_HOME nor $HOME is set to an absolute path"};
}

// ---------------------------------------------------------------------------
// Files

namespace {

// Temporary files are named PATH.zelk-tmp-<16 hex digits>: a name only this
// program makes, so that removing stale ones never touches a user's file.
constexpr std::string_view kTempInfix = ".zelk-tmp-";
constexpr size_t kTempRandomLen = 16;

#if !defined(_WIN32)
// How often a waiting LockExclusive tries the lock again.
constexpr std::chrono::milliseconds kLockRetryInterval{50};
#endif

// A fresh random suffix for a temporary file's name.
std::string tempSuffix(Env& env) {
  uint8_t bytes[kTempRandomLen / 2];
  if (!env.RandomBytes(bytes, sizeof bytes)) {
    // No random source: the clock and a counter still differ between tries.
    static uint64_t counter = 0;
    uint64_t v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 2654435761u +
                 ++counter;
    for (auto& b : bytes) {
      b = static_cast<uint8_t>(v);
      v = (v >> 8) | (v << 56);
      v *= 6364136223846793005u;
    }
  }
  return HexLower(bytes, sizeof bytes);
}

}  // namespace

std::string TemporaryFileName(Env& env, const std::string& path) {
  return path + std::string(kTempInfix) + tempSuffix(env);
}

bool IsTemporaryFileName(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTempInfix.size() + kTempRandomLen || name.substr(0, base.size()) != base ||
      name.substr(base.size(), kTempInfix.size()) != kTempInfix) {
    return false;
  }
  return std::all_of(name.end() - kTempRandomLen, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = o.handle_;
    o.handle_ = kNoHandle;
  }
  return *this;
}

// The Windows file system is in fs_win.cpp.
#if !defined(_WIN32)

namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error{std::string(op) + " " + path + ": " + ErrnoText(err)};
}

// The file a path names once a symbolic link in its last element is
// followed; the path itself otherwise.
std::string resolveTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string r = real;
    std::free(real);
    return r;
  }
  // A link to a file that does not exist yet: create that file.
  std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
  ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
  if (n <= 0 || static_cast<size_t>(n) >= link.size()) return path;
  link.resize(static_cast<size_t>(n));
  return IsAbsPath(link) ? CleanPath(link) : JoinPath({DirPath(path), link});
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int syncFile(int fd) {
#if defined(__APPLE__)
  // fsync on macOS does not reach the platter; F_FULLFSYNC does.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

class PosixFileSystem : public FileSystem {
 public:
  explicit PosixFileSystem(Env& env) : env_(env) {}

  Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes) override {
    // O_NONBLOCK keeps a named pipe in the file's place from blocking the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<std::string>();
      return sysError("open", path, errno);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return sysError("stat", path, e);
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      if (S_ISDIR(st.st_mode)) return sysError("read", path, EISDIR);
      return Error{"read " + path + ": not a regular file"};
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
      ::close(fd);
      return Error{"read " + path + ": " + TooLargeMessage(maxBytes)};
    }
    // One byte more than the file's size sees the end without a second
    // allocation; maxBytes + 1 bytes tell a file which grew while being read.
    std::string data;
    const int e = ReadAtMost(fd, maxBytes, &data, static_cast<size_t>(st.st_size));
    ::close(fd);
    if (e != 0) return sysError("read", path, e);
    if (data.size() > maxBytes) return Error{"read " + path + ": " + TooLargeMessage(maxBytes)};
    return std::optional<std::string>(std::move(data));
  }

  Status MakeDirs(const std::string& rawPath, uint32_t mode) override {
    const std::string path = CleanPath(rawPath);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return std::nullopt;
      return sysError("mkdir", path, ENOTDIR);
    }
    const std::string parent = DirPath(path);
    if (parent != path && parent != ".") {
      if (auto e = MakeDirs(parent, mode)) return e;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      int e = errno;
      // Another process may have made it in the meantime.
      if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
      return sysError("mkdir", path, e);
    }
    return std::nullopt;
  }

  Status ReplaceFile(const std::string& path, std::string_view data, uint32_t newMode) override {
    const std::string target = resolveTarget(path);
    struct stat st;
    bool exists = false;
    if (::stat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return sysError("open", target, EISDIR);
      if (!S_ISREG(st.st_mode)) return Error{"open " + target + ": not a regular file"};
      exists = true;
    } else if (errno != ENOENT) {
      return sysError("stat", target, errno);
    }
    const mode_t mode = exists ? (st.st_mode & 07777) : static_cast<mode_t>(newMode);
    if (exists) {
      // The rename below would replace even a file its owner made read-only;
      // refuse what writing the file in place would refuse.
      int wfd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (wfd < 0) return sysError("open", target, errno);
      ::close(wfd);
    }

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      temp = TemporaryFileName(env_, target);
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return sysError("create temporary file for", target, errno);
    auto fail = [&](std::string_view op, int err) -> Status {
      if (fd >= 0) ::close(fd);
      ::unlink(temp.c_str());
      return sysError(op, target, err);
    };
    if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
      // Keep the owner when we may (running as root on a user's file). No
      // one else may give a file away (EPERM): the replaced file is then the
      // saver's own, as a save by that user means, so a refusal here is no
      // failure of the save and is not reported.
      [[maybe_unused]] const bool keptOwner = ::fchown(fd, st.st_uid, st.st_gid) == 0;
    }
    if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
    if (!writeAll(fd, data)) return fail("write", errno);
    if (syncFile(fd) != 0) return fail("sync", errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail("close", errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename", errno);

    // The rename is the commit point: the new content is in place. Flushing
    // the directory makes the rename durable where that can be done; when it
    // cannot (a directory this user may not read, a file system that does
    // not sync directories), the replacement has happened all the same.
    int dfd = ::open(DirPath(target).c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
    return std::nullopt;
  }

  void RemoveStaleTemporaries(const std::string& path) override {
    const std::string target = resolveTarget(path);
    const std::string base = BasePath(target);
    DIR* d = ::opendir(DirPath(target).c_str());
    if (!d) return;
    while (struct dirent* ent = ::readdir(d)) {
      if (!IsTemporaryFileName(ent->d_name, base)) continue;
      struct stat st;
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      ::unlinkat(::dirfd(d), ent->d_name, 0);
    }
    ::closedir(d);
  }

  Result<std::optional<FileLock>> LockExclusive(const std::string& lockPath, uint32_t mode,
                                                std::chrono::milliseconds wait) override {
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
    if (fd < 0 && errno == EACCES) {
      // An existing lock file this user may only read still serves for
      // flock; when there is none, the first refusal is the real cause.
      fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return sysError("open", lockPath, EACCES);
    }
    if (fd < 0) return sysError("open", lockPath, errno);
    FileLock lock(static_cast<intptr_t>(fd));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return sysError("lock", lockPath, errno);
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
  ::close(static_cast<int>(handle_));  // closing the descriptor releases the lock
  handle_ = kNoHandle;
}

FileSystem& RealFileSystem() {
  static PosixFileSystem fs(DefaultEnv());
  return fs;
}

std::unique_ptr<FileSystem> NewSystemFileSystem(Env& env) { return std::make_unique<PosixFileSystem>(env); }

DataFileCheck PrepareDataFile(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  DataFileCheck c{DataFileCheck::kReady, 0,
                  slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash)};
  auto outcome = [&](DataFileCheck::Outcome o, int err) {
    c.outcome = o;
    c.err = err;
    return c;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return outcome(DataFileCheck::kNotRegular, 0);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return outcome(DataFileCheck::kNotWritable, errno);
    ::close(fd);
    if (::faccessat(AT_FDCWD, c.folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return outcome(DataFileCheck::kFolderNotWritable, errno);
    }
    return c;
  }
  if (errno != ENOENT) return outcome(DataFileCheck::kCannotUse, errno);
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return outcome(DataFileCheck::kCannotCreate, errno);
  ::close(fd);
  return outcome(DataFileCheck::kCreated, 0);
}

Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sysError("open", path, errno);
  std::string data;
  const int e = ReadAtMost(fd, maxBytes, &data);
  ::close(fd);
  if (e != 0) return sysError("read", path, e);
  if (data.size() > maxBytes) return Error{"read " + path + ": " + TooLargeMessage(maxBytes)};
  return data;
}

#endif

}  // namespace zelk::platform
