// The identity extension's two-level "identity" group: a resource word, then
// a verb of that resource.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "cli/extension/ops/table.h"
#include "cli/extension/registry.h"
#include "cli/internal/platform/writer.h"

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

// The resource whose word is exactly word, if any.
std::optional<ops::Resource> FindIdentityResource(std::string_view word);

// End of the identity group constants and resource tables.
// -----------------------------------------------------------------------------

// The "identity" command group: its first word names a resource, its second
// an operation of that resource.
std::unique_ptr<extension::CommandGroup> NewIdentityGroup();

// The group's help: usage and the sorted resource words. writeIdentityHelp
// writes it to w and does not report a write that fails.
std::string IdentityHelp();
void writeIdentityHelp(platform::Writer& w);

}  // namespace zelk::morix
