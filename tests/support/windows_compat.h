// Included ahead of every test source in the Windows build: the few POSIX
// environment functions the tests use, over the C runtime's UTF-16
// environment (which GetEnvironmentVariableW reads).
#pragma once

#if defined(_WIN32)
#include <stdlib.h>

#include <string>

#include "cli/internal/platform/win32.h"

inline int setenv(const char* name, const char* value, int overwrite) {
  using zelk::platform::win32::Widen;
  if (!overwrite && zelk::platform::win32::GetEnv(name)) return 0;
  return _wputenv_s(Widen(name).c_str(), Widen(value).c_str()) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
  using zelk::platform::win32::Widen;
  return _wputenv_s(Widen(name).c_str(), L"") == 0 ? 0 : -1;
}
#endif
