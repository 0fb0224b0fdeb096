// Environment variables of a Windows process: its environment block read as
// UTF-16 and handed out as UTF-8.
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/win32.h"

namespace zelk::platform {

std::optional<std::string> SystemVariable(std::string_view name) { return win32::GetEnv(name); }

}  // namespace zelk::platform
