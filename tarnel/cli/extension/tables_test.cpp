#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/cli/extension/register.h"

namespace zelk::tarnel {
namespace {

using Words = std::vector<std::string_view>;

Words Ids(std::string_view path) {
  Words ids;
  ops::ForEachId(path, [&](std::string_view id) { ids.push_back(id); });
  return ids;
}

std::optional<ops::Op> FindOp(std::string_view group, std::string_view verb) {
  const std::optional<ops::GroupTable> g = ops::FindGroup(Groups(), group);
  return g ? ops::FindOp(g->ops, verb) : std::nullopt;
}

TEST(TarnelTables, GroupsInRegistrationOrder) {
  struct Want {
    std::string_view name;
    Words aliases;
    std::string_view shortHelp;
    size_t ops;
    size_t bodies;
  };
  const Want want[] = {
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
  auto groups = Groups();
  ASSERT_EQ(groups.size(), std::size(want));
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(groups[i].name, want[i].name);
    EXPECT_EQ(Words(groups[i].aliases.begin(), groups[i].aliases.end()), want[i].aliases);
    EXPECT_EQ(groups[i].shortHelp, want[i].shortHelp);
    EXPECT_EQ(groups[i].ops.size(), want[i].ops);
    EXPECT_EQ(ops::CountBodies(groups[i].ops), want[i].bodies);
    EXPECT_TRUE(ops::ValidTable(groups[i].ops));
  }
  EXPECT_EQ(ops::TotalOps(groups), 60u);
  EXPECT_EQ(ops::TotalBodies(groups), 32u);
}

TEST(TarnelTables, DerivedIdentifiers) {
  struct Case {
    std::string_view group;
    std::string_view verb;
    std::string_view method;
    std::string_view path;
    Words ids;
  };
  const Case cases[] = {
      {"entitlements", "requests-get", "GET", "/v1/entitlements/requests/{request}", {"request"}},
      {"inventory", "reclaim", "POST", "/v1/account/applications/{provisioning}/assignments/{assignment}/reclaim",
       {"provisioning", "assignment"}},
      {"licensing", "request-decision", "POST", "/v1/integrations/licensing/requests/{request}/decisions",
       {"request"}},
      {"signing-keys", "tenant", "GET", "/v1/signing-keys/tenants/{slug}", {"slug"}},
      {"commerce", "overview", "GET", "/v1/commerce/overview", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + std::string(c.verb));
    std::optional<ops::Op> op = FindOp(c.group, c.verb);
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(op->method, c.method);
    EXPECT_EQ(op->path, c.path);
    EXPECT_EQ(Ids(op->path), c.ids);
  }
}

TEST(TarnelTables, BodyFollowsMethod) {
  std::set<std::string> postsWithoutBody;
  for (const auto& g : Groups()) {
    for (const auto& op : g.ops) {
      SCOPED_TRACE(std::string(g.name) + " " + std::string(op.verb));
      if (op.method == "PUT" || op.method == "PATCH") {
        EXPECT_TRUE(op.body);
      }
      if (op.method == "GET" || op.method == "DELETE") {
        EXPECT_FALSE(op.body);
      }
      if (op.method == "POST" && !op.body) postsWithoutBody.insert(std::string(g.name) + " " + std::string(op.verb));
    }
  }
  const std::set<std::string> want = {"rollouts reconcile", "publisher release-submit", "publisher review-withdraw",
                                      "inventory reclaim"};
  EXPECT_EQ(postsWithoutBody, want);
}

// The help texts are printed as they stand: exactly two hold non-ASCII
// characters, the em dash U+2014 (E2 80 94) and the ellipsis U+2026 (E2 80 A6).
TEST(TarnelTables, NonAsciiTextsHoldExactBytes) {
  std::optional<ops::Op> action = FindOp("rollouts", "action");
  ASSERT_TRUE(action.has_value());
  EXPECT_EQ(action->help, "Drive a rollout (start/pause/\xE2\x80\xA6)");
  EXPECT_EQ(Groups()[2].shortHelp,
            std::string("Integrator licensing-API (AK/SK) ") + "\xE2\x80\x94" + " poll requests, post decisions");

  std::vector<std::string_view> nonAscii;
  auto scan = [&](std::string_view text) {
    for (unsigned char ch : text) {
      if (ch >= 0x80) {
        nonAscii.push_back(text);
        return;
      }
    }
  };
  for (const auto& g : Groups()) {
    scan(g.name);
    scan(g.shortHelp);
    for (auto a : g.aliases) scan(a);
    for (const auto& op : g.ops) {
      scan(op.verb);
      scan(op.path);
      scan(op.help);
    }
  }
  EXPECT_EQ(nonAscii, (std::vector<std::string_view>{Groups()[2].shortHelp, action->help}));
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
