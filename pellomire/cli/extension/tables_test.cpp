// The device-platform extension's tables as the rest of the program sees
// them: the groups in order with their counts, a few rows, the placeholders
// the help texts show under longer names, and which texts hold bytes outside
// ASCII. What the compiler checks of every table (register.cpp: valid rows,
// a body on every write and on nothing else, verbs in byte order, each help
// text the method and the path) is not checked again here.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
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
      {"provisioning", "identity-blacklist-snapshot.signed-list", "GET",
       "/provisioning/v1/identity-blacklist/snapshot.signed", {}},
  };
  testing::ExpectRows(cases, Table);
}

// Some verb is wider than the help column (26 in the extension's settings),
// so that the groups' help shows how such a row is laid out.
TEST(PellomireTables, AVerbIsWiderThanTheHelpColumn) {
  size_t widest = 0;
  for (const auto& g : Groups()) {
    for (const auto& op : g.ops) widest = std::max(widest, op.verb.size());
  }
  EXPECT_GT(widest, 26u);
}

// A help text may show a placeholder of the path under the longer name
// "<name>_id" (the compiler checks that nothing else differs): 50 rows do,
// with these names.
TEST(PellomireTables, HelpTextsShowTheseLongerNames) {
  size_t longerNames = 0;
  std::set<std::string_view> shownNames;
  for (const auto& g : Groups()) {
    for (const auto& op : g.ops) {
      const Words pathIds = Ids(op.path), helpIds = Ids(op.help);
      ASSERT_EQ(helpIds.size(), pathIds.size()) << g.name << " " << op.verb;
      bool longer = false;
      for (size_t i = 0; i < helpIds.size(); ++i) {
        if (helpIds[i] == pathIds[i]) continue;
        shownNames.insert(helpIds[i]);
        longer = true;
      }
      if (longer) ++longerNames;
    }
  }
  EXPECT_EQ(longerNames, 50u);
  EXPECT_EQ(shownNames, (std::set<std::string_view>{"adapter_id", "alarm_id", "pipeline_id", "repository_id",
                                                    "rule_id", "scope_id", "sink_id", "stream_id", "thing_id"}));
  const testing::HelpCase cases[] = {{"access", "repositories-things-delete",
                                      "DELETE /access/v1/repositories/{repository_id}/things/{thing_id}"}};
  testing::ExpectHelps(cases, Table);
}

TEST(PellomireTables, OnlyThreeShortHelpsAreNonAscii) {
  EXPECT_EQ(testing::NonAsciiTexts(Groups()), (Words{"Brastel: device attribute buckets \xE2\x80\x94 server/shared/client (ADR-0031)",
                             "Yarrowen: device simulation \xE2\x80\x94 virtual-device fleets & runs",
                             "(public discovery): public PKI discovery \xE2\x80\x94 JWKS, CA chain"}));
}

}  // namespace
}  // namespace zelk::pellomire
