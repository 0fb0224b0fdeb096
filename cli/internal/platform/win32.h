// Helpers shared by the Windows units of the platform layer: UTF-8 inside
// the program, UTF-16 at the system boundary; system error texts in the
// program's words; the owner-only access list of private files. Windows
// only: included by *_win.cpp files.
#pragma once

#if !defined(_WIN32)
#error "win32.h is for the Windows units of the platform layer"
#endif

#include <windows.h>
// The program has a ReplaceFile of its own (FileSystem::ReplaceFile); the
// system's is called by its wide name, ReplaceFileW.
#undef ReplaceFile

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/platform/error.h"

namespace zelk::platform::win32 {

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// A path for the wide file functions: UTF-16, and for a path too long for
// the classic limit the "\\?\" form of its full path, so long paths work
// whatever the system's long-path setting.
std::wstring SystemPath(const std::string& utf8Path);

// The text of a system error code, lower-case first letter and no final
// full stop. The common file errors read as on other systems ("no such file
// or directory", "permission denied"); others as the system words them.
std::string ErrorText(DWORD code);

// "<op> <path>: <ErrorText(code)>".
Error PathError(std::string_view op, const std::string& path, DWORD code);

// The value of an environment variable, read in UTF-16; nullopt when unset.
std::optional<std::string> GetEnv(std::string_view name);

// A security descriptor whose protected access list grants the current
// user alone full control (inherited by what is created inside, for a
// directory). Nobody else, not even administrators' groups or inherited
// entries of the parent, is granted anything.
class OwnerOnly {
 public:
  static Result<std::shared_ptr<OwnerOnly>> Make(bool directory);
  SECURITY_ATTRIBUTES* Attributes() { return &attrs_; }
  // Whether the descriptor is protected, with one entry allowing the
  // current user full control (inherited by what is created inside when
  // made for a directory).
  bool GrantsTheUserAlone(bool directory) const;
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

 private:
  OwnerOnly() = default;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES attrs_{};
  void* acl_ = nullptr;
  void* sid_ = nullptr;
};

// Whether the program runs under Wine, which keeps no access lists on the
// Linux file system (it derives them from the file's mode bits): tests of
// the lists themselves then cannot read back what was set.
bool RunningUnderWine();

// The current user's security identifier in its text form ("S-1-5-21-...").
Result<std::string> CurrentUserSid();

// Whether the file or directory at path has a protected access list with
// exactly one entry, allowing full control to the current user. For tests
// and for diagnostics.
Result<bool> IsOwnerOnly(const std::string& path);

// The owner and access list of the file or directory at path in the
// system's text form ("O:S-1-5-21-...D:P(A;;FA;;;S-1-5-21-...)"), for
// messages.
Result<std::string> SecurityText(const std::string& path);

}  // namespace zelk::platform::win32
