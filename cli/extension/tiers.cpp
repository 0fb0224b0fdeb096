/*
 * Turns extension rows into registered command groups, into TierGroup descriptions of those
 * groups, and into a flat catalogue of their operations. RegisterExtensions and TierGroupsOf walk
 * the rows in the same order, flat groups before resource groups, so each description lines up
 * with a registration. CatalogueOf stores pointers to the TierGroup elements, so that vector must
 * stay alive and unresized while the operations are used.
 */
#include "cli/extension/tiers.h"

#include <memory>

namespace zelk::extension {

namespace {

// A row whose resourceGroups pointer is null yields an empty span, so callers can loop without
// checking it.
std::span<const ops::ResourceGroupTable> resourceGroupsOf(const Extension& e) {
  if (e.resourceGroups == nullptr) return {};
  return e.resourceGroups();
}

}  // namespace

void RegisterExtensions(Registry& registry, std::span<const Extension> rows) {
  for (const Extension& e : rows) {
    for (const ops::GroupTable& g : e.flatGroups()) registry.Register(std::make_unique<ops::flatGroup>(g, e.engine()));
    for (const ops::ResourceGroupTable& g : resourceGroupsOf(e)) {
      registry.Register(std::make_unique<ops::resourceGroup>(g, e.engine()));
    }
  }
}

std::vector<TierGroup> TierGroupsOf(std::span<const Extension> rows) {
  std::vector<TierGroup> out;
  for (const Extension& e : rows) {
    const ops::Settings* settings = &e.engine();
    for (const ops::GroupTable& g : e.flatGroups()) {
      // A flat group gets its ops and an empty resource list, so twoLevel() is false for it.
      out.push_back({e.name, g.name, g.aliases, g.shortHelp, g.ops, {}, settings, &e});
    }
    for (const ops::ResourceGroupTable& g : resourceGroupsOf(e)) {
      // A two-level group gets empty ops and its resources, so twoLevel() is true for it.
      out.push_back({e.name, g.name, g.aliases, g.shortHelp, {}, g.resources, settings, &e});
    }
  }
  return out;
}

std::vector<TierOperation> CatalogueOf(std::span<const TierGroup> groups) {
  std::vector<TierOperation> out;
  for (const TierGroup& g : groups) {
    // Flat-group operations get an empty resource word, which Words and GroupPath use to leave the
    // resource out.
    for (const ops::Op& op : g.ops) out.push_back({&g, {}, op});
    for (const ops::Resource& r : g.resources) {
      for (const ops::Op& op : r.ops) out.push_back({&g, r.word, op});
    }
  }
  return out;
}

std::vector<std::string> TierOperation::Words() const {
  std::vector<std::string> words{std::string(group->name)};
  if (!resource.empty()) words.emplace_back(resource);
  words.emplace_back(op.verb);
  return words;
}

// Example: group "identity" with resource "role" gives "zelk identity role"; flat group "org"
// gives "zelk org".
std::string TierOperation::GroupPath() const {
  std::string path = "zelk " + std::string(group->name);
  if (!resource.empty()) path.append(" ").append(resource);
  return path;
}

std::string TierOperation::CommandPath() const { return GroupPath() + " " + std::string(op.verb); }

}  // namespace zelk::extension
