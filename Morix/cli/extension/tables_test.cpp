// The identity extension's tables as the rest of the program sees them:
// the groups and resources in order with their counts, a few rows by their
// texts, which POST operations send no body, and plain-ASCII texts. What
// the compiler checks of every table (identity.cpp, groups.cpp: valid rows,
// bodies that follow the methods, resources in byte order) is not checked
// again here.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Morix/cli/extension/groups.h"
#include "Morix/cli/extension/identity.h"
#include "tests/support/tables.h"

namespace zelk::morix {
namespace {

using testing::Words;

// The operations of a flat group or, for "identity <resource>", of a resource.
ops::OpList Table(std::string_view where) {
  // "identity " is nine bytes, so substr(9) leaves the resource word. For example, "identity
  // policy" gives "policy". Any other text is taken as the name of a flat group.
  if (where.starts_with("identity ")) {
    const std::optional<ops::Resource> r = ops::FindResource(IdentityResources(), where.substr(9));
    // An unknown resource word gives an empty operation list here, not an error.
    return r ? r->ops : ops::OpList{};
  }
  // Names without the "identity " prefix, such as "org" or "quota", are looked up among the
  // FlatGroups tables.
  return testing::TableOf(FlatGroups(), where);
}

TEST(MorixTables, FlatGroupsInRegistrationOrder) {
  // The rows follow the order FlatGroups returns, which is also the order in which Register hands
  // the flat groups to the registry. Each row holds the name, the aliases, the short help and two
  // expected counts.
  const testing::GroupCase want[] = {
      {"account", {"accounts"}, "Account control-plane commands.", 16, 5},
      {"org", {"orgs", "organization", "organizations"}, "Organization control-plane commands.", 43, 15},
      {"quota", {}, "Quota read/request commands.", 11, 2},
      {"audit", {}, "Audit read commands.", 3, 0},
      {"developer", {"dev"}, "Developer service registration commands.", 11, 2},
      {"service-catalog", {"catalog"}, "Service catalog discovery/install commands.", 4, 0},
      {"wendlock", {}, "Wendlock application launch commands.", 4, 3},
  };
  testing::ExpectGroups(FlatGroups(), want);
}

TEST(MorixTables, IdentityResourcesInOrderWithCounts) {
  // One expected resource: its word, its number of operations, and how many of those operations
  // send a body according to ops::CountBodies.
  struct Want {
    std::string_view word;
    size_t ops;
    size_t bodies;
  };
  // The words are in ascending byte order, so "iam-group" follows "group" and "service-user"
  // precedes "service-user-credential-policy". The smallest table, workload-identity, has one
  // operation.
  const Want want[] = {
      {"access-key", 2, 0},
      {"assignment", 4, 1},
      {"authorize", 2, 2},
      {"credential", 6, 2},
      {"delegation", 4, 1},
      {"group", 8, 3},
      {"iam-group", 10, 3},
      {"idc-user", 11, 3},
      {"inline-policy", 5, 2},
      {"ou-assignment", 3, 1},
      {"permission-boundary", 4, 1},
      {"permission-set", 11, 3},
      {"policy", 13, 3},
      {"resource-policy", 5, 2},
      {"role", 8, 3},
      {"root-credential", 2, 0},
      {"self", 4, 0},
      {"service-user", 3, 1},
      {"service-user-credential-policy", 2, 1},
      {"sts", 5, 3},
      {"trust-policy", 3, 1},
      {"workforce-invite", 4, 3},
      {"workload-identity", 1, 1},
  };
  auto resources = IdentityResources();
  // Checking the size first keeps want[i] inside the array. A resource that is added or removed
  // stops the test here instead of shifting every later comparison.
  ASSERT_EQ(resources.size(), std::size(want));
  for (size_t i = 0; i < resources.size(); ++i) {
    // Each failure is labelled with the expected word, so a mismatch names its resource.
    SCOPED_TRACE(want[i].word);
    EXPECT_EQ(resources[i].word, want[i].word);
    EXPECT_EQ(resources[i].ops.size(), want[i].ops);
    EXPECT_EQ(ops::CountBodies(resources[i].ops), want[i].bodies);
  }
}

TEST(MorixTables, IdentityGroupConstants) {
  EXPECT_EQ(kIdentityName, "identity");
  // Comparing whole word lists checks both the count and the order of the aliases: exactly one,
  // "id".
  EXPECT_EQ(Words(std::begin(kIdentityAliases), std::end(kIdentityAliases)), Words{"id"});
  EXPECT_EQ(kIdentityShortHelp,
            "Identity control-plane commands (service users, workforce users, groups, roles, policies, credentials, "
            "IdC, STS).");
}

TEST(MorixTables, FindResourceIsExact) {
  for (const auto& r : IdentityResources()) {
    const std::optional<ops::Resource> found = ops::FindResource(IdentityResources(), r.word);
    ASSERT_TRUE(found.has_value()) << r.word;
    // The same rows, not a copy: the texts are at the same addresses.
    EXPECT_EQ(found->word.data(), r.word.data());
    ASSERT_EQ(found->ops.size(), r.ops.size());
    // Reading ops[0] needs at least one operation per resource. The counts above guarantee this,
    // since every resource has at least 1.
    EXPECT_EQ(found->ops[0].verb.data(), r.ops[0].verb.data());
  }
  // These near misses each differ from a resource word: the empty text, a different case, a
  // trailing space, a plural, text before "a" or after "zzz", and the group's own name and alias.
  // Since none of them is found, matching is exact and case-sensitive.
  for (std::string_view word : {"", "Role", "role ", "-help", "roles", "a", "zzz", "identity", "id"}) {
    EXPECT_FALSE(ops::FindResource(IdentityResources(), word).has_value()) << word;
  }
}

TEST(MorixTables, DerivedIdentifiers) {
  // Each case gives the table as Table accepts it, then the verb, the method and the path
  // template. It ends with the braced placeholder names in the order they appear in the path. For
  // example, the scp-detach path yields org, scp, target-type, target-id.
  const testing::RowCase cases[] = {
      {"identity policy", "version-get", "GET",
       "/identity/v1/accounts/{account}/iam-policies/{policy}/versions/{version}", {"account", "policy", "version"}},
      {"org", "scp-detach", "DELETE", "/organizations/v1/{org}/scps/{scp}/attachments/{target-type}/{target-id}",
       {"org", "scp", "target-type", "target-id"}},
      {"identity permission-set", "add-customer-policy", "POST", "/identity/v1/permission-sets/{ps}/customer-policies",
       {"ps"}},
      {"identity permission-set", "remove-customer-policy", "DELETE",
       "/identity/v1/permission-sets/{ps}/customer-policies/{name}", {"ps", "name"}},
      {"identity self", "get", "GET", "/identity/v1/self", {}},
      {"quota", "my-quotas", "GET", "/quota/v1/accounts/me/quotas", {}},
      {"developer", "rotate-credentials", "POST", "/developer/v1/services/{service}/credentials:rotate", {"service"}},
      {"identity idc-user", "remove-mfa", "DELETE",
       "/identity/v1/organizations/{org}/identity-center/users/{user}/mfa-devices/{credential}",
       {"org", "user", "credential"}},
      {"account", "provision-job", "GET", "/accounts/v1/provision/batch/{batch}", {"batch"}},
      {"developer", "test-user-create", "POST", "/developer/v1/test-users", {}},
      {"identity credential", "update", "PUT", "/identity/v1/accounts/{account}/credentials/{credential}",
       {"account", "credential"}},
      // The one operation of its resource.
      {"identity workload-identity", "create-federated", "POST",
       "/identity/v1/accounts/{account}/workload-identities/federated", {"account"}},
  };
  // Each case's table is resolved through Table above, so identity resources and flat groups are
  // checked alike.
  testing::ExpectRows(cases, Table);
}

TEST(MorixTables, HelpTexts) {
  const testing::HelpCase cases[] = {
      {"developer", "test-user-create", "Create a sandbox test operator (headless account_id-bearing user)"},
      {"identity iam-group", "policies", "List an IAM group's attached managed policies"},
      {"identity credential", "update", "Update (activate/deactivate) an access-key credential"},
  };
  // The help texts are found the same way as the rows, by table name and verb.
  testing::ExpectHelps(cases, Table);
}

// Every table of the extension, flat groups and resources alike.
testing::NamedTables AllTables() {
  // Flat groups come first. Each identity resource is then added under "identity <word>", matching
  // the names that Table and the expected POST list use.
  testing::NamedTables all = testing::TablesOf(FlatGroups());
  for (const auto& r : IdentityResources()) all.emplace_back("identity " + std::string(r.word), r.ops);
  return all;
}

TEST(MorixTables, PostsWithoutBody) {
  // Each entry is a table name, a space and a verb, e.g. "identity sts" plus
  // "revoke-all-sessions". The set comparison ignores order, so the entries are grouped by table,
  // not sorted.
  const std::set<std::string> want = {
      "identity credential rotate",
      "identity idc-user reset-password",
      "identity idc-user disable",
      "identity idc-user enable",
      "identity permission-set attach-policy",
      "identity policy publish",
      "identity policy set-default-version",
      "identity sts revoke-all-sessions",
      "identity workforce-invite resend",
      "account close",
      "account reopen",
      "account suspend",
      "account restore",
      "org account-suspend",
      "org account-restore",
      "org leave",
      "org invite-accept",
      "org invite-decline",
      "developer submit",
      "developer rotate-credentials",
  };
  // Comparing whole sets means a bodyless POST that is added or removed fails the test, not just
  // one that is changed.
  EXPECT_EQ(testing::PostsWithoutBody(AllTables()), want);
}

// The identity texts are plain ASCII: every group's name, aliases and short
// help, and every row's verb, path and help (the resource words are stated
// above).
TEST(MorixTables, TextsArePlainAscii) {
  // A single call covers every flat group; an empty word list means no text outside ASCII was
  // found.
  EXPECT_EQ(testing::NonAsciiTexts(FlatGroups()), Words{});
  // Resources are checked one at a time under a trace, so a failure names the resource that holds
  // the text.
  for (const auto& r : IdentityResources()) {
    SCOPED_TRACE(r.word);
    EXPECT_EQ(testing::NonAsciiTexts(r.ops), Words{});
  }
}

}  // namespace
}  // namespace zelk::morix
