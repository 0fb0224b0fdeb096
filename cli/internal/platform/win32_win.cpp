#include "cli/internal/platform/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>

#include <vector>

namespace zelk::platform::win32 {

std::wstring Widen(std::string_view s) {
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring SystemPath(const std::string& utf8Path) {
  std::wstring w = Widen(utf8Path);
  // Leave room for a file name the system appends (8.3 names, a temporary
  // file's suffix).
  constexpr size_t kClassicLimit = MAX_PATH - 12;
  if (w.size() < kClassicLimit || w.rfind(L"\\\\?\\", 0) == 0) return w;
  const DWORD n = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  const DWORD got = ::GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) return w;
  full.resize(got);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share
  return L"\\\\?\\" + full;
}

std::string ErrorText(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return "file exists";
    case ERROR_DIRECTORY:
      return "not a directory";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "no space left on device";
    case ERROR_FILENAME_EXCED_RANGE:
      return "file name too long";
    case ERROR_WRITE_PROTECT:
      return "read-only file system";
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:  // "the pipe is being closed": its reader is gone
      return "broken pipe";
    case ERROR_INVALID_HANDLE:
      return "bad file descriptor";
    default:
      break;
  }
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? Narrow(std::wstring_view(buf, n)) : std::string();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return "system error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] += 'a' - 'A';
  }
  return text;
}

Error PathError(std::string_view op, const std::string& path, DWORD code) {
  return Error{std::string(op) + " " + path + ": " + ErrorText(code)};
}

std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring wname = Widen(name);
  std::wstring value(128, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return Narrow(value);
    }
    value.resize(n);  // n counts the terminating null when the buffer was short
  }
}

namespace {

// The current user's SID, copied out of the process token.
Result<std::vector<BYTE>> userSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Error{"open process token: " + ErrorText(::GetLastError())};
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size ? size : 1);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    const DWORD e = ::GetLastError();
    ::CloseHandle(token);
    return Error{"read process token: " + ErrorText(e)};
  }
  ::CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  std::vector<BYTE> out(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

}  // namespace

Result<std::shared_ptr<OwnerOnly>> OwnerOnly::Make(bool directory) {
  auto sid = userSid();
  if (!sid) return sid.error();
  std::shared_ptr<OwnerOnly> o(new OwnerOnly());
  o->sid_ = ::LocalAlloc(LPTR, sid->size());
  if (!o->sid_) return Error{"out of memory"};
  std::memcpy(o->sid_, sid->data(), sid->size());

  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(o->sid_);
  o->acl_ = ::LocalAlloc(LPTR, aclSize);
  if (!o->acl_) return Error{"out of memory"};
  PACL acl = static_cast<PACL>(o->acl_);
  const DWORD inherit = directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, o->sid_) ||
      !::InitializeSecurityDescriptor(&o->sd_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorOwner(&o->sd_, o->sid_, FALSE) ||
      !::SetSecurityDescriptorDacl(&o->sd_, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&o->sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return Error{"build access list: " + ErrorText(::GetLastError())};
  }
  o->attrs_.nLength = sizeof(o->attrs_);
  o->attrs_.lpSecurityDescriptor = &o->sd_;
  o->attrs_.bInheritHandle = FALSE;
  return o;
}

OwnerOnly::~OwnerOnly() {
  if (acl_) ::LocalFree(acl_);
  if (sid_) ::LocalFree(sid_);
}

bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

// Whether dacl (under the descriptor's control bits) is protected and holds
// exactly one entry: full control allowed to sid, with the given flags.
bool aloneIn(PACL dacl, SECURITY_DESCRIPTOR_CONTROL control, PSID sid, BYTE aceFlags) {
  if (!dacl || !(control & SE_DACL_PROTECTED) || dacl->AceCount != 1) return false;
  void* ace = nullptr;
  if (!::GetAce(dacl, 0, &ace)) return false;
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  return allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && (allowed->Header.AceFlags & ~INHERITED_ACE) == aceFlags &&
         (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS &&
         ::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), sid);
}

}  // namespace

bool OwnerOnly::GrantsTheUserAlone(bool directory) const {
  auto sid = userSid();
  if (!sid) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  auto* sd = const_cast<SECURITY_DESCRIPTOR*>(&sd_);
  if (!::GetSecurityDescriptorControl(sd, &control, &revision) ||
      !::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) {
    return false;
  }
  return aloneIn(dacl, control, sid->data(), directory ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0);
}

Result<std::string> CurrentUserSid() {
  auto sid = userSid();
  if (!sid) return sid.error();
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid->data(), &text)) return Error{"convert SID: " + ErrorText(::GetLastError())};
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

Result<bool> IsOwnerOnly(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wpath = SystemPath(path);
  const DWORD rc = ::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return PathError("read access list of", path, rc);
  auto sid = userSid();
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool ok = sid && ::GetSecurityDescriptorControl(sd, &control, &revision) &&
            (aloneIn(dacl, control, sid->data(), 0) ||
             aloneIn(dacl, control, sid->data(), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
  ::LocalFree(sd);
  if (!sid) return sid.error();
  return ok;
}

Result<std::string> SecurityText(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring wpath = SystemPath(path);
  const DWORD rc = ::GetNamedSecurityInfoW(wpath.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return PathError("read access list of", path, rc);
  wchar_t* text = nullptr;
  const bool ok = ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  ::LocalFree(sd);
  if (!ok) return Error{"convert security descriptor: " + ErrorText(::GetLastError())};
  std::string out = Narrow(text);
  ::LocalFree(text);
  return out;
}

}  // namespace zelk::platform::win32
