// The three service extensions built into the program, as one list: the
// entry point registers them from it, and the documentation generators, the
// tests and the local gateway walk their groups and operations through it.
//
// A new extension is one row of kExtensions in tiers.cpp (its registration
// function, engine settings and tables); a new operation is one row of its
// extension's table; nothing else lists either.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/extension/ops/ops.h"
#include "cli/extension/ops/table.h"
#include "cli/extension/registry.h"

namespace zelk::extension {

// Registers every group of the three extensions, in the order the program
// has always used: identity (its flat groups, then the identity group),
// device platform, marketplace. Collisions are recorded by the registry, as
// for any registration.
void RegisterAll(Registry& registry);

// A tier command group as its tables describe it. The lists read the
// extensions' packed tables, which live as long as the process.
struct TierGroup {
  std::string_view extension;  // "identity", "device-platform" or "marketplace"
  std::string_view name;
  ops::TextList aliases;
  std::string_view shortHelp;
  ops::OpList ops;                // a flat group's operations; empty for a two-level group
  ops::ResourceList resources;    // a two-level group's resources; empty for a flat group
  const ops::Settings* settings;  // the extension's engine settings

  bool twoLevel() const { return !resources.empty(); }
};

// Every tier group, in registration order: the same groups, names, aliases
// and short helps as RegisterAll registers.
std::span<const TierGroup> TierGroups();

// One tier operation: where it sits and the row that defines it.
struct TierOperation {
  const TierGroup* group;     // its group (an element of TierGroups()), with the extension and settings
  std::string_view resource;  // the resource word in a two-level group; empty in a flat group
  ops::Op op;                 // the row: verb, method, path template, body, help (texts of the packed
                              // table, valid for the life of the process)

  const ops::Settings& settings() const { return *group->settings; }
  // "zelk org", "zelk identity role": the group path the engine's help and
  // messages start with.
  std::string GroupPath() const;
  // GroupPath() and the verb: "zelk identity role get".
  std::string CommandPath() const;
  // The words that select it after the program name: {"identity", "role", "get"}.
  std::vector<std::string> Words() const;
};

// The read-only catalogue of every tier operation: groups in registration
// order; in a two-level group, resources in table order; within a table,
// rows in table order. Built from the tables on first use and kept for the
// life of the process (safe to read from any thread).
std::span<const TierOperation> Catalogue();

// The tier group with this name (not an alias), or nullptr.
const TierGroup* FindTierGroup(std::string_view name);

}  // namespace zelk::extension
