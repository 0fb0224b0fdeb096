#include "cli/cmd/zelk/extensions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Morix/cli/extension/helpers.h"
#include "pellomire/cli/extension/client/client.h"
#include "pellomire/cli/extension/helpers.h"
#include "tarnel/cli/extension/client/client.h"
#include "tarnel/cli/extension/helpers.h"
#include "tests/support/fake_env.h"

namespace zelk::extension {
namespace {

using Words = std::vector<std::string>;

// The registry that RegisterAll fills holds the groups of TierGroups, one for
// one and in the same order: extension by extension, identity first, then
// device platform, then marketplace.
TEST(TiersTest, RegisterAllRegistersTheTierGroupsInOrder) {
  Registry registry = NewRegistry();
  RegisterAll(registry);
  EXPECT_TRUE(registry.Collisions().empty());
  const auto& registered = registry.Groups();
  const auto tiers = TierGroups();
  ASSERT_EQ(registered.size(), tiers.size());
  std::vector<std::string_view> extensions;
  for (size_t i = 0; i < tiers.size(); ++i) {
    SCOPED_TRACE(tiers[i].name);
    EXPECT_EQ(registered[i]->Name(), tiers[i].name);
    EXPECT_EQ(registered[i]->Aliases(), Words(tiers[i].aliases.begin(), tiers[i].aliases.end()));
    EXPECT_EQ(registered[i]->HelpShort(), tiers[i].shortHelp);
    EXPECT_EQ(tiers[i].ops.empty(), tiers[i].twoLevel()) << "one of ops and resources";
    if (extensions.empty() || extensions.back() != tiers[i].extension) extensions.push_back(tiers[i].extension);
  }
  EXPECT_EQ(extensions, (std::vector<std::string_view>{"identity", "device-platform", "marketplace"}));
  EXPECT_EQ(tiers[7].name, "identity");
  EXPECT_TRUE(tiers[7].twoLevel());
}

// The registry refuses a word claimed twice; the three extensions together
// must never do so.
TEST(TiersTest, GroupWordsDistinctAcrossExtensions) {
  std::vector<std::string_view> words;
  for (const TierGroup& g : TierGroups()) {
    words.push_back(g.name);
    words.insert(words.end(), g.aliases.begin(), g.aliases.end());
  }
  EXPECT_EQ(TierGroups().size(), 30u);
  EXPECT_EQ(words.size(), 44u);
  std::set<std::string_view> distinct;
  for (auto w : words) EXPECT_TRUE(distinct.insert(w).second) << "claimed twice: " << w;
}

TEST(TiersTest, EachGroupCarriesItsExtensionsSettings) {
  for (const TierGroup& g : TierGroups()) {
    SCOPED_TRACE(g.name);
    if (g.extension == "identity") {
      EXPECT_EQ(g.settings, &morix::EngineSettings());
    } else if (g.extension == "device-platform") {
      EXPECT_EQ(g.settings, &pellomire::EngineSettings());
    } else {
      EXPECT_EQ(g.extension, "marketplace");
      EXPECT_EQ(g.settings, &tarnel::EngineSettings());
    }
  }
  EXPECT_TRUE(tarnel::EngineSettings().idempotencyKey);
}

// Each row carries its extension's signing client and how the gateway
// authenticates it; a service signs exactly when its row names a signing
// client, and every group points back at its row.
TEST(TiersTest, EachRowCarriesItsSigningAndGatewayAuthentication) {
  const auto rows = BuiltinExtensions();
  ASSERT_EQ(rows.size(), 3u);
  struct Case {
    std::string_view name;
    const signedclient::Settings* signing;
    GatewayAuth gateway;
  } cases[] = {
      {"identity", nullptr, {"identity service", ""}},
      {"device-platform", &pellomire::client::kSettings, {"device platform", "devicePlatformSignature"}},
      {"marketplace", &tarnel::client::kSettings, {"marketplace", "marketplaceSignature"}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(rows[i].name, cases[i].name);
    EXPECT_EQ(rows[i].signing, cases[i].signing);
    EXPECT_EQ(rows[i].gateway, cases[i].gateway);
    EXPECT_EQ(rows[i].signing == nullptr, rows[i].gateway.signatureScheme.empty());
  }
  for (const TierGroup& g : TierGroups()) {
    ASSERT_NE(g.row, nullptr) << g.name;
    EXPECT_EQ(g.row->name, g.extension);
    EXPECT_EQ(g.settings, &g.row->engine());
  }
}

// The signed extensions' clients sign with their rows' settings.
TEST(TiersTest, SignedClientsUseTheirSettings) {
  testing::FakeEnv env;
  Runtime rt;
  rt.Env = &env;
  EXPECT_EQ(tarnel::client::clientFromRuntime(rt).Config, &tarnel::client::kSettings);
  EXPECT_EQ(pellomire::client::clientFromRuntime(rt).Config, &pellomire::client::kSettings);
}

// Whether a and b are one row: the same texts, read from the same place of
// the same table.
bool SameRow(const ops::Op& a, const ops::Op& b) {
  return a.verb == b.verb && a.method == b.method && a.path == b.path && a.body == b.body && a.help == b.help &&
         a.verb.data() == b.verb.data() && a.path.data() == b.path.data();
}

// Every row of every table, once, in walking order, with the words that
// select it.
TEST(TiersTest, CatalogueHoldsEveryRowOnceInTableOrder) {
  std::vector<ops::Op> want;
  for (const TierGroup& g : TierGroups()) {
    for (const ops::Op& op : g.ops) want.push_back(op);
    for (const ops::Resource& r : g.resources) {
      for (const ops::Op& op : r.ops) want.push_back(op);
    }
  }
  const auto catalogue = Catalogue();
  ASSERT_EQ(catalogue.size(), want.size());
  std::set<std::string> seen;
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const TierOperation& t = catalogue[i];
    EXPECT_TRUE(SameRow(t.op, want[i])) << t.CommandPath();
    EXPECT_TRUE(seen.insert(t.CommandPath()).second) << t.CommandPath();
    EXPECT_EQ(t.resource.empty(), !t.group->twoLevel()) << t.CommandPath();
    EXPECT_EQ(&t.settings(), t.group->settings);
  }
  EXPECT_EQ(Catalogue().data(), catalogue.data()) << "built once";
}

TEST(TiersTest, OperationPathsAndWords) {
  struct Case {
    std::string_view group, resource, verb;
    std::string groupPath;
    Words words;
  } cases[] = {
      {"org", "", "get", "zelk org", {"org", "get"}},
      {"identity", "role", "get", "zelk identity role", {"identity", "role", "get"}},
      {"entitlements", "", "requests-get", "zelk entitlements", {"entitlements", "requests-get"}},
      {"twins", "", "get", "zelk twins", {"twins", "get"}},
  };
  for (const auto& c : cases) {
    const TierOperation* found = nullptr;
    for (const TierOperation& t : Catalogue()) {
      if (t.group->name == c.group && t.resource == c.resource && t.op.verb == c.verb) found = &t;
    }
    ASSERT_NE(found, nullptr) << c.groupPath << " " << c.verb;
    EXPECT_EQ(found->GroupPath(), c.groupPath);
    EXPECT_EQ(found->CommandPath(), c.groupPath + " " + std::string(c.verb));
    EXPECT_EQ(found->Words(), c.words);
  }
}

TEST(TiersTest, FindTierGroupByNameOnly) {
  ASSERT_NE(FindTierGroup("org"), nullptr);
  EXPECT_EQ(FindTierGroup("org")->extension, "identity");
  ASSERT_NE(FindTierGroup("signing-keys"), nullptr);
  EXPECT_EQ(FindTierGroup("signing-keys")->extension, "marketplace");
  EXPECT_EQ(FindTierGroup("orgs"), nullptr);  // an alias
  EXPECT_EQ(FindTierGroup(""), nullptr);
  EXPECT_EQ(FindTierGroup("version"), nullptr);
}

}  // namespace
}  // namespace zelk::extension
