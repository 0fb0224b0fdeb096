// Environment variables of a POSIX process: its environment block as bytes.
#include <cstdlib>

#include "cli/internal/platform/env.h"

namespace zelk::platform {

std::optional<std::string> SystemVariable(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace zelk::platform
