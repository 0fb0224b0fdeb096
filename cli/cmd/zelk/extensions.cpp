/*
 * Keeps the built-in extensions as one constexpr array of rows and derives everything else from
 * it: registration, the tier groups and the operation catalogue. The groups are built once from
 * the rows, and the catalogue once from those groups. Both live in function-local statics, so the
 * spans handed out stay valid for the rest of the process. FindTierGroup scans the groups in
 * order.
 */
#include "cli/cmd/zelk/extensions.h"

#include <vector>

#include "Morix/cli/extension/groups.h"
#include "Morix/cli/extension/helpers.h"
#include "Morix/cli/extension/identity.h"
#include "pellomire/cli/extension/client/client.h"
#include "pellomire/cli/extension/groups.h"
#include "pellomire/cli/extension/helpers.h"
#include "tarnel/cli/extension/client/client.h"
#include "tarnel/cli/extension/groups.h"
#include "tarnel/cli/extension/helpers.h"

namespace zelk::extension {

namespace {

// In registration order.
constexpr Extension kExtensions[] = {
    {"identity", &morix::EngineSettings, &morix::FlatGroups, &morix::ResourceGroups, nullptr,
     {"identity service", ""}},
    {"device-platform", &pellomire::EngineSettings, &pellomire::Groups, nullptr, &pellomire::client::kSettings,
     {"device platform", "devicePlatformSignature"}},
    {"marketplace", &tarnel::EngineSettings, &tarnel::Groups, nullptr, &tarnel::client::kSettings,
     {"marketplace", "marketplaceSignature"}},
};

}  // namespace

std::span<const Extension> BuiltinExtensions() { return kExtensions; }

void RegisterAll(Registry& registry) { RegisterExtensions(registry, kExtensions); }

std::span<const TierGroup> TierGroups() {
  // This is initialised on the first call only. Later calls return the same vector, so no span
  // returned earlier ever dangles.
  static const std::vector<TierGroup> groups = TierGroupsOf(kExtensions);
  return groups;
}

std::span<const TierOperation> Catalogue() {
  // This goes through TierGroups(), so the first call here also builds the groups if nothing has
  // yet.
  static const std::vector<TierOperation> catalogue = CatalogueOf(TierGroups());
  return catalogue;
}

const TierGroup* FindTierGroup(std::string_view name) {
  for (const TierGroup& g : TierGroups()) {
    // Only the primary name is compared, never an alias, and the first group in registration order
    // wins.
    if (g.name == name) return &g;
  }
  return nullptr;
}

}  // namespace zelk::extension
