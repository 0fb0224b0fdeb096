// The tables of the identity extension's two-level "identity" group: a
// resource word, then a verb of that resource.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "cli/extension/ops/table.h"

namespace zelk::morix {

// -----------------------------------------------------------------------------
// Identity group constants and resource tables.

inline constexpr std::string_view kIdentityName = "identity";
inline constexpr std::string_view kIdentityAliases[] = {"id"};
inline constexpr std::string_view kIdentityShortHelp =
    "Identity control-plane commands (service users, workforce users, groups, roles, policies, credentials, IdC, STS).";

// The resources of the identity group, in ascending byte order of the word.
ops::ResourceList IdentityResources();

// The extension's two-level groups: the identity group alone.
std::span<const ops::ResourceGroupTable> ResourceGroups();

// End of the identity group constants and resource tables.
// -----------------------------------------------------------------------------

}  // namespace zelk::morix
