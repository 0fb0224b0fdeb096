// Operation tables: plain constant data, one row per tier command.
//
// An operation's identifier flags are not typed in the tables: they are the
// placeholders of its path template, in order of appearance ("{account}"
// gives the required flag --account).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "cli/extension/global_flags.h"

namespace zelk::ops {

struct Op {
  std::string_view verb;    // the subcommand word
  std::string_view method;  // GET, POST, PUT, PATCH or DELETE
  std::string_view path;    // template relative to the API base URL
  bool body;                // accepts --body / --body-file and sends a JSON body
  std::string_view help;    // one line of help
};

// A command group made of one table.
struct GroupTable {
  std::string_view name;
  std::span<const std::string_view> aliases;
  std::string_view shortHelp;
  std::span<const Op> ops;
};

// One resource of a two-level group.
struct Resource {
  std::string_view word;
  std::span<const Op> ops;
};

// A command group of two levels: a resource word, then a verb of that
// resource.
struct ResourceGroupTable {
  std::string_view name;
  std::span<const std::string_view> aliases;
  std::string_view shortHelp;
  std::span<const Resource> resources;
};

// The flags the engine defines on an operation that sends a body, besides its
// identifiers; the idempotency key only in an extension that sends one.
inline constexpr std::string_view kBodyFlag = "body";
inline constexpr std::string_view kBodyFileFlag = "body-file";
inline constexpr std::string_view kIdempotencyKeyFlag = "idempotency-key";

// Whether the flag parser reads an undefined flag of this name as a request
// for the usage block ("-h", "--help").
constexpr bool IsHelpFlag(std::string_view name) { return name == "h" || name == "help"; }

// Whether a name is one of the engine's or the framework's own flag names,
// which an identifier may never take.
constexpr bool IsReservedFlag(std::string_view name) {
  return name == kBodyFlag || name == kBodyFileFlag || name == kIdempotencyKeyFlag || IsHelpFlag(name) ||
         extension::IsFrameworkFlag(name);
}

// The operation of a table with this verb, or nullptr.
constexpr const Op* FindOp(std::span<const Op> ops, std::string_view verb) {
  for (const Op& op : ops) {
    if (op.verb == verb) return &op;
  }
  return nullptr;
}

// The group of a list with this name, or nullptr.
constexpr const GroupTable* FindGroup(std::span<const GroupTable> groups, std::string_view name) {
  for (const GroupTable& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

// Calls f(name) for each placeholder of a path template, in order.
template <class F>
constexpr void ForEachId(std::string_view path, F&& f) {
  size_t i = 0;
  while ((i = path.find('{', i)) != std::string_view::npos) {
    size_t close = path.find('}', i);
    if (close == std::string_view::npos) return;
    f(path.substr(i + 1, close - i - 1));
    i = close + 1;
  }
}

constexpr size_t CountIds(std::string_view path) {
  size_t n = 0;
  ForEachId(path, [&](std::string_view) { ++n; });
  return n;
}

// Whether a table keeps the invariants the engine relies on: verbs unique;
// identifiers made of lower-case letters and hyphens, unique within an
// operation and never one of the engine's or the framework's own flag
// names; no GET operation with a body; known methods; paths starting "/".
constexpr bool ValidTable(std::span<const Op> ops) {
  constexpr std::string_view methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    if (op.verb.empty() || op.path.empty() || op.path[0] != '/') return false;
    bool knownMethod = false;
    for (auto m : methods) knownMethod = knownMethod || m == op.method;
    if (!knownMethod || (op.method == "GET" && op.body)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (ops[j].verb == op.verb) return false;
    }
    bool ok = true;
    size_t index = 0;
    ForEachId(op.path, [&](std::string_view id) {
      if (id.empty()) ok = false;
      for (char c : id) {
        if (!((c >= 'a' && c <= 'z') || c == '-')) ok = false;
      }
      if (IsReservedFlag(id)) ok = false;
      size_t other = 0;
      ForEachId(op.path, [&](std::string_view prev) {
        if (other++ < index && prev == id) ok = false;
      });
      ++index;
    });
    if (!ok) return false;
  }
  return true;
}

constexpr size_t CountBodies(std::span<const Op> ops) {
  size_t n = 0;
  for (const Op& op : ops) n += op.body ? 1 : 0;
  return n;
}

// Whether every PUT and PATCH operation sends a body and no GET or DELETE
// operation does.
constexpr bool BodiesFollowMethods(std::span<const Op> ops) {
  for (const Op& op : ops) {
    if ((op.method == "PUT" || op.method == "PATCH") && !op.body) return false;
    if ((op.method == "GET" || op.method == "DELETE") && op.body) return false;
  }
  return true;
}

// Whether every table of a list of groups or resources (anything whose items
// hold ops) is valid and sends a body exactly where its method wants one.
template <class Tables>
constexpr bool ValidTables(const Tables& tables) {
  for (const auto& t : tables) {
    if (!ValidTable(t.ops) || !BodiesFollowMethods(t.ops)) return false;
  }
  return true;
}

}  // namespace zelk::ops
