// Checks shared by the operation-table tests of the three extensions: each
// states its groups and a few rows as tables of cases, and these walk them.
// What the compiler already checks of every table (ops::ValidTables: valid
// verbs, identifiers and methods, a body exactly where the method wants
// one; the packed rows reading back as their source) is not checked again.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/extension/ops/table.h"

namespace zelk::testing {

using Words = std::vector<std::string_view>;

// The identifier names of a path template, in order.
inline Words Ids(std::string_view path) {
  Words ids;
  ops::ForEachId(path, [&](std::string_view id) { ids.push_back(id); });
  return ids;
}

// The operations of the group with this name; empty when there is none.
inline ops::OpList TableOf(ops::GroupList groups, std::string_view name) {
  const std::optional<ops::GroupTable> g = ops::FindGroup(groups, name);
  return g ? g->ops : ops::OpList{};
}

namespace internal {
inline void AddIfNonAscii(Words& found, std::string_view text) {
  for (unsigned char ch : text) {
    if (ch >= 0x80) {
      found.push_back(text);
      return;
    }
  }
}
}  // namespace internal

// The texts of the rows that hold a byte outside ASCII, in table order:
// each row's verb, path and help.
inline Words NonAsciiTexts(ops::OpList ops) {
  Words found;
  for (const auto& op : ops) {
    for (std::string_view text : {op.verb, op.path, op.help}) internal::AddIfNonAscii(found, text);
  }
  return found;
}

// The texts of the groups that hold a byte outside ASCII, in table order:
// names, short helps, aliases, then each row's verb, path and help.
inline Words NonAsciiTexts(ops::GroupList groups) {
  Words found;
  for (const auto& g : groups) {
    internal::AddIfNonAscii(found, g.name);
    internal::AddIfNonAscii(found, g.shortHelp);
    for (auto a : g.aliases) internal::AddIfNonAscii(found, a);
    for (std::string_view text : NonAsciiTexts(g.ops)) found.push_back(text);
  }
  return found;
}

// What one flat group of a table must be: the one statement of its counts.
struct GroupCase {
  std::string_view name;
  Words aliases;
  std::string_view shortHelp;
  size_t ops;     // operations
  size_t bodies;  // operations that send a body
};

// The groups are exactly the cases, in order.
inline void ExpectGroups(ops::GroupList groups, std::span<const GroupCase> want) {
  ASSERT_EQ(groups.size(), want.size());
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(groups[i].name, want[i].name);
    EXPECT_EQ(Words(groups[i].aliases.begin(), groups[i].aliases.end()), want[i].aliases);
    EXPECT_EQ(groups[i].shortHelp, want[i].shortHelp);
    EXPECT_EQ(groups[i].ops.size(), want[i].ops);
    EXPECT_EQ(ops::CountBodies(groups[i].ops), want[i].bodies);
  }
}

// One row as it must stand in its table, with the identifiers its path gives.
struct RowCase {
  std::string_view table;  // what tableOf is given to find the table
  std::string_view verb;
  std::string_view method;
  std::string_view path;
  Words ids;
};

namespace internal {
// Calls check(case, row) for the row of each case, found by the case's verb
// in tableOf(case.table); a row that is not there fails the test.
template <class Case, class TableOf, class Check>
void ForEachCaseRow(std::span<const Case> cases, TableOf&& tableOf, Check&& check) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::string(c.verb));
    const std::optional<ops::Op> op = ops::FindOp(tableOf(c.table), c.verb);
    ASSERT_TRUE(op.has_value());
    check(c, *op);
  }
}
}  // namespace internal

// Each case's row holds the method, path and identifiers of the case.
template <class TableOf>
void ExpectRows(std::span<const RowCase> cases, TableOf&& tableOf) {
  internal::ForEachCaseRow(cases, tableOf, [](const RowCase& c, const ops::Op& op) {
    EXPECT_EQ(op.method, c.method);
    EXPECT_EQ(op.path, c.path);
    EXPECT_EQ(Ids(op.path), c.ids);
  });
}

// One row's help text, byte for byte.
struct HelpCase {
  std::string_view table;  // what tableOf is given to find the table
  std::string_view verb;
  std::string_view help;
};

// Each case's row has the help text of the case.
template <class TableOf>
void ExpectHelps(std::span<const HelpCase> cases, TableOf&& tableOf) {
  internal::ForEachCaseRow(cases, tableOf, [](const HelpCase& c, const ops::Op& op) { EXPECT_EQ(op.help, c.help); });
}

// Tables named by the command words before their verbs ("org",
// "identity role").
using NamedTables = std::vector<std::pair<std::string, ops::OpList>>;

inline NamedTables TablesOf(ops::GroupList groups) {
  NamedTables all;
  for (const auto& g : groups) all.emplace_back(std::string(g.name), g.ops);
  return all;
}

// The POST operations that send no body, as "<table> <verb>": the one choice
// of a body that the method leaves open.
inline std::set<std::string> PostsWithoutBody(const NamedTables& tables) {
  std::set<std::string> found;
  for (const auto& [where, ops] : tables) {
    for (const ops::Op& op : ops) {
      if (op.method == "POST" && !op.body) found.insert(where + " " + std::string(op.verb));
    }
  }
  return found;
}

}  // namespace zelk::testing
