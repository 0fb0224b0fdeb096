#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellomire/cli/extension/groups.h"
#include "tests/support/tables.h"

namespace zelk::pellomire {
namespace {

using testing::Ids;
using testing::Words;

ops::OpList Table(std::string_view group) { return testing::TableOf(Groups(), group); }

TEST(PellomireTables, GroupsInRegistrationOrder) {
  const testing::GroupCase want[] = {
      {"provisioning", {}, "Drovanect: device provisioning, registrars, enrollment & identity", 50, 26},
      {"registry", {}, "Drovanect: vendor / device-model / software registry", 12, 5},
      {"access", {}, "Quilmoor: repositories, scopes & access grants", 19, 9},
      {"attributes", {}, "Brastel: device attribute buckets \xE2\x80\x94 server/shared/client (ADR-0031)", 6, 2},
      {"telemetry", {}, "Brastel: device telemetry query", 1, 0},
      {"twins", {}, "Brastel: device twin read + desired-state set", 4, 1},
      {"rules", {}, "Harrowvine: rule authoring (flat threshold/windowed rules)", 5, 2},
      {"pipelines", {}, "Harrowvine: pipeline DAG authoring & lifecycle", 8, 5},
      {"alarms", {}, "Harrowvine: alarm lifecycle (open/ack/resolve)", 3, 1},
      {"sinks", {}, "Ostlewick: data-sink registry (persistence/notification/forward/visualization)", 5, 2},
      {"connect", {}, "Caldremby: ingest connect adapters + data streams", 9, 1},
      {"simulation", {}, "Yarrowen: device simulation \xE2\x80\x94 virtual-device fleets & runs", 25, 10},
      {"pki", {}, "(public discovery): public PKI discovery \xE2\x80\x94 JWKS, CA chain", 2, 0},
  };
  testing::ExpectGroups(Groups(), want);
}

TEST(PellomireTables, DerivedIdentifiers) {
  const testing::RowCase cases[] = {
      {"attributes", "things-delete-key", "DELETE", "/attributes/v1/things/{thing}/{bucket}/{key}",
       {"thing", "bucket", "key"}},
      {"telemetry", "list", "GET", "/telemetry/v1", {}},
      {"twins", "get", "GET", "/twins/v1/{thing}", {"thing"}},
      {"access", "repositories-things-delete", "DELETE", "/access/v1/repositories/{repository}/things/{thing}",
       {"repository", "thing"}},
      {"simulation", "runs-stop", "POST", "/simulation/v1/runs/{id}/stop", {"id"}},
  };
  testing::ExpectRows(cases, Table);
}

TEST(PellomireTables, EveryWriteHasABody) {
  for (const auto& g : Groups()) {
    for (const auto& op : g.ops) {
      SCOPED_TRACE(std::string(g.name) + " " + std::string(op.verb));
      bool write = op.method == "POST" || op.method == "PUT" || op.method == "PATCH";
      EXPECT_EQ(op.body, write);
      if (!write) {
        EXPECT_TRUE(op.method == "GET" || op.method == "DELETE");
      }
    }
  }
}

TEST(PellomireTables, VerbsAscendWithinEachGroup) {
  for (const auto& g : Groups()) {
    for (size_t i = 1; i < g.ops.size(); ++i) {
      EXPECT_LT(g.ops[i - 1].verb, g.ops[i].verb) << g.name;
    }
  }
  const std::optional<ops::Op> op = ops::FindOp(Table("provisioning"), "identity-blacklist-snapshot.signed-list");
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->path, "/provisioning/v1/identity-blacklist/snapshot.signed");
  EXPECT_GT(op->verb.size(), 26u);
}

// The help text is the method, a space and the path, except that the help
// may show a placeholder under the longer name "<name>_id".
TEST(PellomireTables, HelpIsMethodAndPath) {
  size_t longerNames = 0;
  std::vector<std::string> shownNames;
  for (const auto& g : Groups()) {
    for (const auto& op : g.ops) {
      SCOPED_TRACE(std::string(g.name) + " " + std::string(op.verb));
      std::string help(op.help);
      Words pathIds = Ids(op.path);
      Words helpIds = Ids(help);
      ASSERT_EQ(helpIds.size(), pathIds.size());
      for (size_t i = 0; i < helpIds.size(); ++i) {
        if (helpIds[i] == pathIds[i]) continue;
        EXPECT_EQ(helpIds[i].substr(0, pathIds[i].size()), pathIds[i]);
        EXPECT_EQ(helpIds[i].substr(pathIds[i].size()), "_id");
        shownNames.emplace_back(helpIds[i]);
      }
      // Dropping the suffixes leaves the method and the path.
      std::string normalised = help;
      for (size_t at; (at = normalised.find("_id}")) != std::string::npos;) normalised.erase(at, 3);
      EXPECT_EQ(normalised, std::string(op.method) + " " + std::string(op.path));
      if (help != normalised) ++longerNames;
    }
  }
  EXPECT_EQ(longerNames, 50u);
  std::sort(shownNames.begin(), shownNames.end());
  shownNames.erase(std::unique(shownNames.begin(), shownNames.end()), shownNames.end());
  EXPECT_EQ(shownNames, (std::vector<std::string>{"adapter_id", "alarm_id", "pipeline_id", "repository_id", "rule_id",
                                                   "scope_id", "sink_id", "stream_id", "thing_id"}));
  const std::optional<ops::Op> op = ops::FindOp(Table("access"), "repositories-things-delete");
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->help, "DELETE /access/v1/repositories/{repository_id}/things/{thing_id}");
}

TEST(PellomireTables, OnlyThreeShortHelpsAreNonAscii) {
  EXPECT_EQ(testing::NonAsciiTexts(Groups()), (Words{"Brastel: device attribute buckets \xE2\x80\x94 server/shared/client (ADR-0031)",
                             "Yarrowen: device simulation \xE2\x80\x94 virtual-device fleets & runs",
                             "(public discovery): public PKI discovery \xE2\x80\x94 JWKS, CA chain"}));
}

}  // namespace
}  // namespace zelk::pellomire
