/*
 * Defines the build identity, falling back to "dev" and "unknown" when the build sets no macro.
 */
#include "cli/internal/version/version.h"

#ifndef ZELK_VERSION_TEXT
#define ZELK_VERSION_TEXT "dev"
#endif
#ifndef ZELK_COMMIT_TEXT
#define ZELK_COMMIT_TEXT "unknown"
#endif

namespace zelk::version {

const char* const Version = ZELK_VERSION_TEXT;
const char* const Commit = ZELK_COMMIT_TEXT;

}  // namespace zelk::version
