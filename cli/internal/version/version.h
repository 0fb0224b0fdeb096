// The build identity, set when the program is built (cmake/Settings.cmake).
#pragma once

namespace zelk::version {

extern const char* const Version;  // the release version, e.g. "v0.1.4"
extern const char* const Commit;   // the short source revision, or "unknown"

}  // namespace zelk::version
