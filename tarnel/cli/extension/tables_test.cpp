// The marketplace extension's tables as the rest of the program sees them:
// the groups in order with their counts, a few rows, which POST operations
// send no body, and which texts hold bytes outside ASCII. What the compiler
// checks of every table (register.cpp: valid rows, bodies that follow the
// methods) is not checked again here.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/cli/extension/groups.h"
#include "tests/support/tables.h"

namespace zelk::tarnel {
namespace {

using testing::Words;

ops::OpList Table(std::string_view group) { return testing::TableOf(Groups(), group); }

TEST(TarnelTables, GroupsInRegistrationOrder) {
  const testing::GroupCase want[] = {
      {"entitlements", {"licenses"}, "Plevantrix: license request lifecycle + grants/assignments", 11, 8},
      {"commerce", {"billing"}, "Plevantrix: account billing profile & commercial changes", 4, 3},
      {"licensing", {}, "Integrator licensing-API (AK/SK) \xE2\x80\x94 poll requests, post decisions", 6, 4},
      {"rollouts", {"ota"}, "Skervane: OTA rollout lifecycle (preview/create/drive/reconcile)", 8, 4},
      {"publisher", {"kovit"}, "Kovit: publisher profiles, products, releases, reviews, offers", 18, 8},
      {"marketplace", {"listings"}, "Gantrimeade: public marketplace listing browse", 2, 0},
      {"inventory", {}, "Plevantrix: account's acquired applications + terminal assignments", 4, 1},
      {"app-provisioning", {"acquire"}, "Plevantrix: acquire/assign application provisioning + request voting", 5, 4},
      {"signing-keys", {"keys"}, "(public discovery): artifact-signing public keys", 2, 0},
  };
  testing::ExpectGroups(Groups(), want);
}

TEST(TarnelTables, DerivedIdentifiers) {
  const testing::RowCase cases[] = {
      {"entitlements", "requests-get", "GET", "/v1/entitlements/requests/{request}", {"request"}},
      {"inventory", "reclaim", "POST", "/v1/account/applications/{provisioning}/assignments/{assignment}/reclaim",
       {"provisioning", "assignment"}},
      {"licensing", "request-decision", "POST", "/v1/integrations/licensing/requests/{request}/decisions",
       {"request"}},
      {"signing-keys", "tenant", "GET", "/v1/signing-keys/tenants/{slug}", {"slug"}},
      {"commerce", "overview", "GET", "/v1/commerce/overview", {}},
  };
  testing::ExpectRows(cases, Table);
}

TEST(TarnelTables, PostsWithoutBody) {
  const std::set<std::string> want = {"rollouts reconcile", "publisher release-submit", "publisher review-withdraw",
                                      "inventory reclaim"};
  EXPECT_EQ(testing::PostsWithoutBody(testing::TablesOf(Groups())), want);
}

// The help texts are printed as they stand: exactly two hold non-ASCII
// characters, the em dash U+2014 (E2 80 94) and the ellipsis U+2026 (E2 80 A6).
TEST(TarnelTables, NonAsciiTextsHoldExactBytes) {
  EXPECT_EQ(testing::NonAsciiTexts(Groups()),
            (Words{"Integrator licensing-API (AK/SK) \xE2\x80\x94 poll requests, post decisions",
                   "Drive a rollout (start/pause/\xE2\x80\xA6)"}));
  const testing::HelpCase cases[] = {{"rollouts", "action", "Drive a rollout (start/pause/\xE2\x80\xA6)"}};
  testing::ExpectHelps(cases, Table);
}

TEST(TarnelTables, EntitlementsRowsInTableOrder) {
  const Words want = {"requests-list", "requests-create", "requests-get", "requests-submit",
                      "requests-decision", "requests-issue", "requests-ledger", "grant-assign",
                      "assignment-unassign", "grant-revoke", "grant-renew"};
  Words verbs;
  for (const auto& op : Groups()[0].ops) verbs.push_back(op.verb);
  EXPECT_EQ(verbs, want);
}

}  // namespace
}  // namespace zelk::tarnel
