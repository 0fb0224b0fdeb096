// The service extensions built into the program, as one list of rows: the
// entry point registers them from it, and the documentation generators, the
// tests and the local gateway walk their groups and operations through it.
// This is the one unit that knows the concrete extensions; the core
// (cli/extension, cli/internal) sees only the rows.
//
// A new extension is its folder and one row of kExtensions in
// extensions.cpp; a new operation is one row of its extension's table;
// nothing else lists either.
#pragma once

#include <span>
#include <string_view>

#include "cli/extension/registry.h"
#include "cli/extension/tiers.h"

namespace zelk::extension {

// The rows of the built-in extensions, in registration order: identity,
// device platform, marketplace.
std::span<const Extension> BuiltinExtensions();

// Registers every group of the built-in extensions, in the order the
// program has always used: identity (its flat groups, then the identity
// group), device platform, marketplace.
void RegisterAll(Registry& registry);

// Every tier group, in registration order: the same groups, names, aliases
// and short helps as RegisterAll registers.
std::span<const TierGroup> TierGroups();

// The read-only catalogue of every tier operation (CatalogueOf over
// TierGroups()). Built on first use and kept for the life of the process
// (safe to read from any thread).
std::span<const TierOperation> Catalogue();

// The tier group with this name (not an alias), or nullptr.
const TierGroup* FindTierGroup(std::string_view name);

}  // namespace zelk::extension
