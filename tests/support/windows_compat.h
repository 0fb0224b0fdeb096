// Included ahead of every test source in the Windows build: the POSIX
// environment functions the tests use, over the process's UTF-16
// environment (the one GetEnvironmentVariableW reads). <windows.h> stays
// out of the tests that do not ask for it: its macros (ReplaceFile, DELETE)
// would rename their code.
#pragma once

#if defined(_WIN32)
#include <stdlib.h>

namespace zelk::testing {
// Sets name to the UTF-8 value, or removes it for nullptr; 0 on success.
int SetEnvironmentUtf8(const char* name, const char* value);
}  // namespace zelk::testing

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return zelk::testing::SetEnvironmentUtf8(name, value);
}

inline int unsetenv(const char* name) { return zelk::testing::SetEnvironmentUtf8(name, nullptr); }
#endif
