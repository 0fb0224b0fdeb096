// The file system as the program uses it: whole-file reads, crash-safe
// whole-file replacement, directory creation, advisory locks, lexical path
// handling and the per-user configuration directory. Everything that
// differs between operating systems is kept in this unit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/platform/error.h"

namespace zelk::platform {

class Env;

// ---------------------------------------------------------------------------
// Paths (pure text; nothing here touches the disk).

enum class PathStyle { kPosix, kWindows };
#if defined(_WIN32)
inline constexpr PathStyle kNativePathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::kPosix;
#endif

// The shortest path naming the same file by lexical processing alone:
// repeated separators collapse, "." elements go, each ".." removes the
// element before it, ".." at the start of a rooted path goes, and no
// trailing separator stays (except for the root). An empty path is ".".
// Windows style also accepts "/" as a separator, writes "\" and keeps a
// volume name ("C:", "\\host\share") in front.
std::string CleanPath(std::string_view path, PathStyle style = kNativePathStyle);

// The non-empty elements joined with the separator and cleaned; "" when
// every element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems, PathStyle style = kNativePathStyle);

// Everything but the last element, cleaned ("." when there is no separator).
std::string DirPath(std::string_view path, PathStyle style = kNativePathStyle);

// The last element ("." for an empty path, the separator for the root).
std::string BasePath(std::string_view path, PathStyle style = kNativePathStyle);

bool IsAbsPath(std::string_view path, PathStyle style = kNativePathStyle);

// ---------------------------------------------------------------------------
// The per-user configuration directory.

enum class OsFamily { kUnix, kMacOS, kWindows };
#if defined(_WIN32)
inline constexpr OsFamily kHostOs = OsFamily::kWindows;
#elif defined(__APPLE__)
inline constexpr OsFamily kHostOs = OsFamily::kMacOS;
#else
inline constexpr OsFamily kHostOs = OsFamily::kUnix;
#endif

// Unix: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config;
// macOS: $HOME/Library/Application Support; Windows: %APPDATA%.
Result<std::string> UserConfigDir(OsFamily os, const Env& env);
// The same for this system.
inline Result<std::string> UserConfigDir(const Env& env) { return UserConfigDir(kHostOs, env); }

// ---------------------------------------------------------------------------
// Files.

// An advisory lock held until the value is destroyed. It owns the open
// lock file: a descriptor on POSIX, a HANDLE on Windows.
class FileLock {
 public:
  static constexpr intptr_t kNoHandle = -1;
  FileLock() = default;
  explicit FileLock(intptr_t handle) : handle_(handle) {}
  FileLock(FileLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNoHandle; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

 private:
  void release();
  intptr_t handle_ = kNoHandle;
};

// The operations the credential store needs, behind an interface so that
// tests can make any of them fail. Errors name the operation and the path,
// for example "open /x/credentials.json: permission denied".
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole file, or nullopt when it does not exist. A path that is not a
  // regular file (a directory, a device, a pipe) is an error, and so is a
  // file larger than maxBytes ("read PATH: larger than the 16 MiB limit").
  virtual Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes) = 0;

  // Creates the directory and its missing parents with the given mode; an
  // existing directory is left as it is.
  virtual Status MakeDirs(const std::string& path, uint32_t mode) = 0;

  // Replaces the file's content so that a crash at any moment leaves either
  // the old or the new content: a temporary file in the same directory is
  // written, flushed to disk and renamed over the file, and the directory is
  // flushed. The rename is the commit point: once it is done the replacement
  // has succeeded, whatever flushing the directory then reports. An existing
  // file keeps its mode (and, where permitted, its owner); a new one gets
  // newMode. An existing file that may not be written (read-only to this
  // user) is refused as writing it in place would be ("open PATH:
  // permission denied"). A symbolic link is followed, so the file it points
  // to is replaced and the link stays. The temporary file is named
  // PATH.zelk-tmp- followed by 16 lower-case hexadecimal digits.
  virtual Status ReplaceFile(const std::string& path, std::string_view data, uint32_t newMode) = 0;

  // Removes temporary files that an interrupted ReplaceFile of path left
  // behind: regular files named exactly as ReplaceFile names them, nothing
  // else. Call it only while holding the lock that guards path, so that no
  // replacement in progress loses its temporary file.
  virtual void RemoveStaleTemporaries(const std::string& path) = 0;

  // Takes an exclusive advisory lock on the lock file (created with the given
  // mode when absent), waiting at most `wait` while another process holds
  // it. nullopt when the lock was still held by another at the end of the
  // wait.
  virtual Result<std::optional<FileLock>> LockExclusive(const std::string& lockPath, uint32_t mode,
                                                        std::chrono::milliseconds wait) = 0;
};

// The system's file system; the names of its temporary files come from the
// process's random source.
FileSystem& RealFileSystem();
// The system's file system taking the random part of temporary names from
// env (DefaultEnv's is RealFileSystem).
std::unique_ptr<FileSystem> NewSystemFileSystem(Env& env);

// A fresh name for ReplaceFile's temporary file beside path:
// PATH.zelk-tmp-<16 random lower-case hexadecimal digits>.
std::string TemporaryFileName(Env& env, const std::string& path);

// Whether name (a file name, no directory) is one TemporaryFileName gives
// for a file named base: what RemoveStaleTemporaries removes.
bool IsTemporaryFileName(std::string_view name, std::string_view base);

// The whole content of the file at path, whatever kind it is: a regular
// file, a link to one, a named pipe or a device (a token handed over through
// a pipe, /dev/stdin). Errors name the operation and the path, for example
// "open /x/body.json: no such file or directory" or "read /x: is a
// directory". Content longer than maxBytes is refused ("read /dev/zero:
// larger than the 64 MiB limit") after reading at most maxBytes + 1 bytes,
// so an endless device ends the read.
Result<std::string> ReadWholeFile(const std::string& path, size_t maxBytes);

#if !defined(_WIN32)
// A file a server keeps its data in and writes in place, with companion
// files it makes beside it (a database's journal): what stands in the way.
struct DataFileCheck {
  enum Outcome {
    kReady,              // a regular file it may write, in a folder it may write
    kCreated,            // there was none: made empty, the owner's alone (0600)
    kNotRegular,         // a directory, a device, ...
    kNotWritable,        // err: why it cannot be opened for writing
    kFolderNotWritable,  // err: why folder takes no new file
    kCannotCreate,       // there was none, and err says why none could be made
    kCannotUse,          // err: why its state could not be read
  } outcome;
  int err = 0;         // errno, for the outcomes that have one
  std::string folder;  // the folder that holds the file
};
DataFileCheck PrepareDataFile(const std::string& path);
#endif

}  // namespace zelk::platform
