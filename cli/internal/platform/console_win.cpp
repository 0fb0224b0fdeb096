// The standard streams and arguments on Windows (console.h).
#include <io.h>

#include "cli/internal/platform/console.h"
#include "cli/internal/platform/win32.h"

namespace zelk::platform {

namespace {

HANDLE handleOf(int fd) {
  switch (fd) {
    case 0:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case 1:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case 2:
      return ::GetStdHandle(STD_ERROR_HANDLE);
    default:
      return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  }
}

// The length of data without a UTF-8 sequence that its end cuts short.
size_t completeLength(std::string_view data) {
  size_t i = data.size();
  size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(data[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i == 0) return data.size();
  const auto lead = static_cast<unsigned char>(data[i - 1]);
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (lead < 0xC0 || lead > 0xF7) return data.size();  // not a lead byte: nothing to wait for
  return back + 1 < need ? i - 1 : data.size();
}

}  // namespace

StdStreamWriter::StdStreamWriter(int fd) : fd_(fd) {
  HANDLE h = handleOf(fd);
  DWORD mode = 0;
  if (h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode)) console_ = h;
}

bool StdStreamWriter::Write(std::string_view data) {
  if (!console_) {
    HANDLE h = handleOf(fd_);
    if (h == nullptr) {
      // A stream the program was started without.
      error_ = ERROR_INVALID_HANDLE;
      return false;
    }
    while (!data.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) {
        error_ = ::GetLastError();
        return false;
      }
      data.remove_prefix(n);
    }
    return true;
  }
  // A console: whole characters as UTF-16; a sequence cut by the end of
  // this write waits for the next.
  partial_.append(data);
  const size_t n = completeLength(partial_);
  std::wstring text = win32::Widen(std::string_view(partial_).substr(0, n));
  partial_.erase(0, n);
  std::wstring_view rest = text;
  while (!rest.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 8192));
    if (!::WriteConsoleW(static_cast<HANDLE>(console_), rest.data(), chunk, &written, nullptr)) {
      error_ = ::GetLastError();
      return false;
    }
    if (written == 0) {
      error_ = ERROR_WRITE_FAULT;
      return false;
    }
    rest.remove_prefix(written);
  }
  return true;
}

std::string StdStreamWriter::FailureReason() const {
  return error_ ? win32::ErrorText(error_) : "write failed";
}

std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(win32::Narrow(argv[i]));
  return args;
}

}  // namespace zelk::platform
