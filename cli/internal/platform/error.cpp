/*
 * Turns an errno value into the system's wording, then into the lower-case form the program's
 * messages use.
 */
#include "cli/internal/platform/error.h"

#include <cstring>

namespace zelk::platform {

std::string SystemErrorText(int err) {
  char buf[256] = {};
#if defined(_WIN32)
  std::string s = strerror_s(buf, sizeof buf, err) == 0 ? buf : "";
#elif defined(__GLIBC__) && defined(_GNU_SOURCE)
  // GNU strerror_r returns a pointer, possibly not to buf, so its result is used directly.
  std::string s = strerror_r(err, buf, sizeof buf);
#else
  std::string s = strerror_r(err, buf, sizeof buf) == 0 ? buf : "";
#endif
  // A library that gives no text for 987654 yields "error 987654".
  if (s.empty()) return "error " + std::to_string(err);
  return s;
}

std::string ErrnoText(int err) {
  std::string s = SystemErrorText(err);
  // s is never empty here, so s[0] exists; "Permission denied" becomes "permission denied", while
  // "EOF ..." keeps its case because its second letter is also upper case.
  if (s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 'a' - 'A';
  return s;
}

}  // namespace zelk::platform
