// Windows side of process.h: CreateProcessW with a command line quoted the
// way the C runtime splits it again, pipes for the three streams read by
// threads of their own, a thread that ends the child at its deadline, and
// the child's exit code. Windows sends no signal for a write to a pipe
// whose reader is gone: the write fails.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "cli/internal/platform/win32.h"
#include "tests/support/child_record.h"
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

using Clock = std::chrono::steady_clock;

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

}  // namespace

struct Child::State : internal::ChildRecord {
  HANDLE process = nullptr;
  HANDLE in = nullptr;  // the writing end of the child's input
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  std::thread outReader, errReader, waiter;
  int streamsOpen = 0;  // under the lock

  ~State() {
    for (HANDLE h : {process, in, out, err}) {
      if (h) ::CloseHandle(h);
    }
  }

  void drain(HANDLE h, std::string* text) {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
      std::lock_guard lock(m);
      text->append(buf, n);
      changed.notify_all();
    }
    std::lock_guard lock(m);
    --streamsOpen;
    finished = reaped && streamsOpen == 0;
    changed.notify_all();
  }

  // Waits for the end of the child, and ends it at its deadline.
  void watch() {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const DWORD ms = static_cast<DWORD>(std::clamp<long long>(left.count(), 0, INFINITE - 1));
    if (::WaitForSingleObject(process, ms) == WAIT_TIMEOUT) {
      std::lock_guard lock(m);
      timedOut = true;
      ::TerminateProcess(process, 128 + 9);
    }
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    std::lock_guard lock(m);
    status = static_cast<int>(code);
    reaped = true;
    finished = streamsOpen == 0;
    changed.notify_all();
  }

  void joinAll() {
    for (std::thread* t : {&outReader, &errReader, &waiter}) {
      if (t->joinable()) t->join();
    }
  }
};

Child::Child(const std::vector<std::string>& args, const ProcessOptions& opts) : state_(std::make_unique<State>()) {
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

  Pipe in, out, err, broken;
  makePipe(in, true);
  makePipe(out, false);
  makePipe(err, false);
  HANDLE stdoutHandle = out.write;
  HANDLE file = INVALID_HANDLE_VALUE;
  if (opts.stdoutTo == Stdout::kAbsent) {
    stdoutHandle = nullptr;
  } else if (opts.stdoutTo == Stdout::kBrokenPipe) {
    makePipe(broken, false);
    ::CloseHandle(broken.read);
    broken.read = nullptr;
    stdoutHandle = broken.write;
  } else if (!opts.stdoutFile.empty()) {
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
  const bool started = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr, &si,
                                        &pi);
  const DWORD startError = ::GetLastError();
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  if (!started) {
    throw std::runtime_error("cannot start " + binary + ": " + platform::win32::ErrorText(startError));
  }
  ::CloseHandle(pi.hThread);

  State& s = *state_;
  s.process = pi.hProcess;
  s.start(opts.deadline);
  // The child holds its ends now.
  s.in = std::exchange(in.write, nullptr);
  s.out = std::exchange(out.read, nullptr);
  s.err = std::exchange(err.read, nullptr);
  // A stream the child does not write to is not read either.
  if (opts.stdoutTo != Stdout::kCollected || !opts.stdoutFile.empty()) {
    ::CloseHandle(s.out);
    s.out = nullptr;
  }
  s.streamsOpen = s.out ? 2 : 1;
  // Closing the child's ends here makes the readers see the end of a
  // stream when the child (and what it started) is gone.
  ::CloseHandle(std::exchange(out.write, nullptr));
  ::CloseHandle(std::exchange(err.write, nullptr));
  ::CloseHandle(std::exchange(in.read, nullptr));
  if (s.out) s.outReader = std::thread([&s] { s.drain(s.out, &s.outText); });
  s.errReader = std::thread([&s] { s.drain(s.err, &s.errText); });
  s.waiter = std::thread([&s] { s.watch(); });
}

Child::~Child() {
  if (!state_) return;
  Kill();
  CloseInput();
  state_->joinAll();
}

long Child::Pid() const { return static_cast<long>(::GetProcessId(state_->process)); }

bool Child::Write(std::string_view data) {
  while (!data.empty()) {
    if (!state_->in) return false;
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(state_->in, data.data(), chunk, &n, nullptr)) {
      CloseInput();  // the child no longer reads
      return false;
    }
    data.remove_prefix(n);
  }
  return true;
}

void Child::CloseInput() {
  if (state_->in) ::CloseHandle(state_->in);
  state_->in = nullptr;
}

void Child::Kill() {
  std::lock_guard lock(state_->m);
  if (!state_->reaped) ::TerminateProcess(state_->process, 128 + 9);
}

internal::ChildRecord& Child::record() const { return *state_; }

void Child::join() { state_->joinAll(); }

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
