// What a service extension is to the program: one row (Extension) holding
// its tables, its engine settings, its signing settings and how the local
// gateway authenticates it. The command groups, the catalogue of every tier
// operation, the documentation generators and the local gateway are all
// made from the rows; the rows of the built-in extensions are listed once,
// at the top of the program (cli/cmd/zelk/extensions.h), never here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/extension/ops/ops.h"
#include "cli/extension/ops/table.h"
#include "cli/extension/registry.h"
#include "cli/extension/signedclient/signedclient.h"

namespace zelk::extension {

// How the local gateway authenticates an extension's requests and names the
// service in its description.
struct GatewayAuth {
  std::string_view service;          // the description's name of the service: "marketplace"
  std::string_view signatureScheme;  // the description's scheme of its signatures; empty: bearer tokens only

  friend bool operator==(const GatewayAuth&, const GatewayAuth&) = default;
};

// One extension: everything registration, the catalogue, the generators and
// the gateway read of it. The functions hand out tables and settings that
// live as long as the process.
struct Extension {
  std::string_view name;  // "identity", "device-platform", "marketplace"
  const ops::Settings& (*engine)();
  ops::GroupList (*flatGroups)();                                    // registered first, in table order
  std::span<const ops::ResourceGroupTable> (*resourceGroups)();      // then these; nullptr: none
  const signedclient::Settings* signing;  // the signed client's settings; nullptr: bearer tokens only
  GatewayAuth gateway;
};

// A tier command group as its tables describe it. The lists read the
// extensions' packed tables, which live as long as the process.
struct TierGroup {
  std::string_view extension;  // the row's name
  std::string_view name;
  ops::TextList aliases;
  std::string_view shortHelp;
  ops::OpList ops;                // a flat group's operations; empty for a two-level group
  ops::ResourceList resources;    // a two-level group's resources; empty for a flat group
  const ops::Settings* settings;  // the extension's engine settings
  const Extension* row;           // the extension's row

  bool twoLevel() const { return !resources.empty(); }
};

// One tier operation: where it sits and the row that defines it.
struct TierOperation {
  const TierGroup* group;     // its group, with the extension and settings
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

// Registers the groups of the extensions, row by row: each extension's flat
// groups, then its two-level groups. Collisions are recorded by the
// registry, as for any registration.
void RegisterExtensions(Registry& registry, std::span<const Extension> rows);

// The groups of the extensions, in the order RegisterExtensions registers
// them, with the same names, aliases and short helps.
std::vector<TierGroup> TierGroupsOf(std::span<const Extension> rows);

// Every operation of the groups: groups in order; in a two-level group,
// resources in table order; within a table, rows in table order. The
// operations point into groups, which must outlive them.
std::vector<TierOperation> CatalogueOf(std::span<const TierGroup> groups);

}  // namespace zelk::extension
