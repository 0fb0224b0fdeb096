#include "cli/extension/tiers.h"

#include "Morix/cli/extension/groups.h"
#include "Morix/cli/extension/helpers.h"
#include "Morix/cli/extension/identity.h"
#include "Morix/cli/extension/register.h"
#include "pellomire/cli/extension/helpers.h"
#include "pellomire/cli/extension/register.h"
#include "tarnel/cli/extension/helpers.h"
#include "tarnel/cli/extension/register.h"

namespace zelk::extension {

namespace {

// One built-in extension: how it registers its groups, and the tables and
// settings those groups are made of.
struct Extension {
  std::string_view name;
  void (*registerGroups)(Registry&);  // registers its flat groups, then its two-level groups
  const ops::Settings& (*settings)();
  ops::GroupList (*flatGroups)();
  std::span<const ops::ResourceGroupTable> (*resourceGroups)();
};

std::span<const ops::ResourceGroupTable> noResourceGroups() { return {}; }

// In registration order.
constexpr Extension kExtensions[] = {
    {"identity", &morix::Register, &morix::EngineSettings, &morix::FlatGroups, &morix::ResourceGroups},
    {"device-platform", &pellomire::Register, &pellomire::EngineSettings, &pellomire::Groups, &noResourceGroups},
    {"marketplace", &tarnel::Register, &tarnel::EngineSettings, &tarnel::Groups, &noResourceGroups},
};

std::vector<TierGroup> buildGroups() {
  std::vector<TierGroup> out;
  for (const Extension& e : kExtensions) {
    const ops::Settings* settings = &e.settings();
    for (const ops::GroupTable& g : e.flatGroups()) {
      out.push_back({e.name, g.name, g.aliases, g.shortHelp, g.ops, {}, settings});
    }
    for (const ops::ResourceGroupTable& g : e.resourceGroups()) {
      out.push_back({e.name, g.name, g.aliases, g.shortHelp, {}, g.resources, settings});
    }
  }
  return out;
}

std::vector<TierOperation> buildCatalogue(std::span<const TierGroup> groups) {
  std::vector<TierOperation> out;
  for (const TierGroup& g : groups) {
    for (const ops::Op& op : g.ops) out.push_back({&g, {}, op});
    for (const ops::Resource& r : g.resources) {
      for (const ops::Op& op : r.ops) out.push_back({&g, r.word, op});
    }
  }
  return out;
}

}  // namespace

void RegisterAll(Registry& registry) {
  for (const Extension& e : kExtensions) e.registerGroups(registry);
}

std::span<const TierGroup> TierGroups() {
  static const std::vector<TierGroup> groups = buildGroups();
  return groups;
}

std::span<const TierOperation> Catalogue() {
  static const std::vector<TierOperation> catalogue = buildCatalogue(TierGroups());
  return catalogue;
}

const TierGroup* FindTierGroup(std::string_view name) {
  for (const TierGroup& g : TierGroups()) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

std::vector<std::string> TierOperation::Words() const {
  std::vector<std::string> words{std::string(group->name)};
  if (!resource.empty()) words.emplace_back(resource);
  words.emplace_back(op.verb);
  return words;
}

std::string TierOperation::GroupPath() const {
  std::string path = "zelk " + std::string(group->name);
  if (!resource.empty()) path.append(" ").append(resource);
  return path;
}

std::string TierOperation::CommandPath() const { return GroupPath() + " " + std::string(op.verb); }

}  // namespace zelk::extension
