// The three built-in environment profiles.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/error.h"

namespace zelk::config {

struct Profile {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string APIBaseURL;   // "api_base_url"
  std::string DocsURL;      // "docs_url"
  std::string AuthBaseURL;  // "auth_base_url"
  std::string Region;       // "region"
  bool Production = false;  // "production"
};

// A copy of every built-in profile, ordered by name.
std::vector<Profile> BuiltinProfiles();

// The profile of exactly that name, or "unknown profile %q".
platform::Result<Profile> LookupProfile(std::string_view name);

// The variable that names the profile of tier commands and of the token
// exchange when --profile does not (blank counts as unset).
inline constexpr std::string_view kProfileVariable = "ZELK_PROFILE";

}  // namespace zelk::config
