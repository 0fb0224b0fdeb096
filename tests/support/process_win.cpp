// Windows side of process.h: CreateProcessW with a command line quoted the
// way the C runtime splits it again, pipes for the three streams, and the
// child's exit code.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cli/internal/platform/win32.h"
#include "tests/support/process.h"
#include "tests/support/windows_compat.h"

namespace zelk::testing {

using platform::win32::Narrow;
using platform::win32::Widen;

std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // Before the closing quote every backslash is doubled.
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(backslashes, L'\\');
      out.push_back(arg[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

namespace {

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ~Pipe() {
    if (read) ::CloseHandle(read);
    if (write) ::CloseHandle(write);
  }
};

// A pipe whose `childEnd` is inherited by the child and whose other end is not.
void makePipe(Pipe& p, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!::CreatePipe(&p.read, &p.write, &sa, 0)) throw std::runtime_error("CreatePipe");
  ::SetHandleInformation(childReads ? p.write : p.read, HANDLE_FLAG_INHERIT, 0);
}

void drain(HANDLE h, std::string* out) {
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessOptions& opts) {
  const std::string binary = opts.binary.empty() ? std::string(ZELK_BINARY_PATH) : opts.binary;

  // The environment: a few variables of the test's own (Windows needs
  // SystemRoot to start a process at all), then the test's settings.
  std::map<std::string, std::string> env;
  for (const char* keep : {"PATH", "SystemRoot", "SystemDrive", "TEMP", "TMP", "USERPROFILE", "APPDATA",
                           "LOCALAPPDATA", "USERNAME", "COMSPEC", "WINDIR"}) {
    if (auto v = platform::win32::GetEnv(keep)) env[keep] = *v;
  }
  for (const auto& [k, v] : opts.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::wstring block;
  for (const auto& [k, v] : env) block += Widen(k + "=" + v) + L'\0';
  block += L'\0';

  std::wstring cmd = QuoteArgument(Widen(binary));
  for (const std::string& a : args) cmd += L" " + QuoteArgument(Widen(a));

  Pipe in, out, err;
  makePipe(in, true);
  makePipe(out, false);
  makePipe(err, false);
  HANDLE stdoutHandle = out.write;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (!opts.stdoutFile.empty()) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    file = ::CreateFileW(Widen(opts.stdoutFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + opts.stdoutFile);
    stdoutHandle = file;
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.read;
  si.hStdOutput = stdoutHandle;
  si.hStdError = err.write;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                        block.data(), nullptr, &si, &pi)) {
    const DWORD e = ::GetLastError();
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    ProcessResult r;
    r.status = 127;
    r.err = "cannot start " + binary + ": " + platform::win32::ErrorText(e);
    return r;
  }
  ::CloseHandle(pi.hThread);
  // The child holds its ends now.
  ::CloseHandle(in.read);
  in.read = nullptr;
  ::CloseHandle(out.write);
  out.write = nullptr;
  ::CloseHandle(err.write);
  err.write = nullptr;
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);

  ProcessResult result;
  std::thread outReader([&] { drain(out.read, &result.out); });
  std::thread errReader([&] { drain(err.read, &result.err); });
  std::string_view input = opts.stdinText;
  while (!input.empty()) {
    DWORD n = 0;
    if (!::WriteFile(in.write, input.data(), static_cast<DWORD>(input.size()), &n, nullptr)) break;
    input.remove_prefix(n);
  }
  ::CloseHandle(in.write);
  in.write = nullptr;
  outReader.join();
  errReader.join();
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  result.status = static_cast<int>(code);
  return result;
}

int SetEnvironmentUtf8(const char* name, const char* value) {
  // The C runtime's copy and the process's own change together.
  return _wputenv_s(Widen(name).c_str(), value ? Widen(value).c_str() : L"") == 0 ? 0 : -1;
}

bool ProgramIsWindows() { return true; }

bool ProgramRunsUnderWine() {
  // Wine's ntdll exports its version; Windows' own does not.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string ProgramPath(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

ProcessResult RunZelk(const std::vector<std::string>& args, const std::string& home, const std::string& stdinText) {
  ProcessOptions opts;
  if (!home.empty()) opts.env["ZELK_CLI_HOME"] = home;
  opts.stdinText = stdinText;
  return RunProcess(args, opts);
}

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  uint64_t seed = static_cast<uint64_t>(now.QuadPart) ^ (static_cast<uint64_t>(::GetCurrentProcessId()) << 32);
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    const std::filesystem::path p = base / ("zelk-test-" + std::to_string(seed >> 40));
    if (::CreateDirectoryW(p.wstring().c_str(), nullptr)) {
      // The program's paths are UTF-8, its separators forward slashes here
      // as the tests join them.
      path_ = Narrow(p.generic_wstring());
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable even when a test made a file read-only.
  const std::filesystem::path root(Widen(path_));
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::SetFileAttributesW(it->path().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  std::filesystem::remove_all(root, ec);
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream f(std::filesystem::path(Widen(path)), std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::string& path, const std::string& content) {
  std::ofstream f(std::filesystem::path(Widen(path)), std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace zelk::testing
