#include "gateway/routes.h"

#include <gtest/gtest.h>

#include <set>

#include "cli/extension/ops/table.h"
#include "cli/extension/tiers.h"
#include "cli/internal/platform/url.h"

namespace zelk::gateway {
namespace {

const RouteTable& table() {
  static const RouteTable t = RouteTable::FromCatalog();
  return t;
}

// The path of a template with every placeholder filled by value (escaped).
std::string fill(std::string_view templ, const std::string& value) {
  std::string out(templ);
  ops::ForEachId(templ, [&](std::string_view id) {
    std::string ph(1, '{');  // (not "{" + ...: a false -Wrestrict of GCC 12 with fortified strings)
    ph.append(id).push_back('}');
    size_t at = out.find(ph);
    if (at == std::string::npos) return;
    out.replace(at, ph.size(), platform::PathSegmentEscape(value));
  });
  return out;
}

TEST(GatewayRoutes, OneRoutePerOperationOfTheCatalogue) {
  // The tables' own counts (each extension's tables test states them per
  // group): every row, and the body rows of the engines that send keys.
  size_t rows = 0, keyedBodies = 0;
  for (const extension::TierGroup& g : extension::TierGroups()) {
    std::vector<ops::OpList> lists{g.ops};
    for (const ops::Resource& r : g.resources) lists.push_back(r.ops);
    for (const ops::OpList& list : lists) {
      rows += list.size();
      if (g.settings->idempotencyKey) keyedBodies += ops::CountBodies(list);
    }
  }
  size_t operations = 0, marketplaceBodies = 0;
  ForEachOperation([&](const Operation& op) {
    ++operations;
    if (op.service == Service::kMarketplace && op.op.body) ++marketplaceBodies;
  });
  EXPECT_EQ(operations, rows);
  EXPECT_EQ(table().routes().size(), operations);
  EXPECT_TRUE(table().shadowed().empty()) << table().shadowed().front();
  size_t idempotent = 0;
  for (const Route& r : table().routes()) idempotent += r.idempotent ? 1 : 0;
  EXPECT_EQ(idempotent, marketplaceBodies);
  EXPECT_EQ(idempotent, keyedBodies);
  EXPECT_GT(idempotent, 0u);
}

// Every operation's own request, with any identifiers (one holding a
// slash), reaches that operation's route.
TEST(GatewayRoutes, EveryOperationFindsItsOwnRoute) {
  for (const Route& r : table().routes()) {
    for (const std::string& id : {std::string("x1"), std::string("a/b c")}) {
      std::string path = fill(r.path, id);
      RouteMatch m = table().Find(r.method, path);
      ASSERT_EQ(m.kind, RouteMatch::Kind::kFound) << r.method << " " << path;
      EXPECT_EQ(m.route->path, r.path) << r.method << " " << path << " reached " << m.route->path;
      EXPECT_EQ(m.route->method, r.method);
    }
  }
}

TEST(GatewayRoutes, ShapesFollowMethodAndPath) {
  struct Case {
    const char* method;
    const char* path;
    Shape shape;
    bool listsBelow;
  };
  const Case cases[] = {
      {"GET", "/organizations/v1", Shape::kCollection, false},
      {"POST", "/organizations/v1", Shape::kCollection, false},
      {"GET", "/organizations/v1/{org}", Shape::kItem, false},
      {"PUT", "/organizations/v1/{org}", Shape::kItem, false},
      {"DELETE", "/organizations/v1/{org}", Shape::kItem, false},
      {"PATCH", "/registry/v1/models/{id}", Shape::kItem, false},
      {"POST", "/v1/entitlements/requests/{request}/submit", Shape::kAction, false},
      {"POST", "/accounts/v1/{account}/close", Shape::kAction, false},
      {"POST", "/developer/v1/services/{service}/credentials:rotate", Shape::kAction, false},
      // A word below an item that is also listed is a collection of its own.
      {"POST", "/v1/publisher/products/{product}/releases", Shape::kCollection, false},
      {"POST", "/identity/v1/authorize", Shape::kCollection, false},
      {"GET", "/v1/commerce/overview", Shape::kCollection, false},
      {"PUT", "/v1/commerce/profile", Shape::kSingleton, false},
      {"PATCH", "/twins/v1/{thing}/desired", Shape::kSingleton, false},
      {"GET", "/identity/v1/accounts/{account}/service-user-credential-policy", Shape::kSingleton, false},
      {"GET", "/attributes/v1/things/{thing}/{bucket}", Shape::kItem, true},
      {"POST", "/identity/v1/organizations/{org}/permission-sets/{ps}/policies/{policy}", Shape::kItem, false},
  };
  for (const Case& c : cases) {
    const Route* found = nullptr;
    for (const Route& r : table().routes()) {
      if (r.method == c.method && r.path == c.path) found = &r;
    }
    ASSERT_NE(found, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(ShapeName(found->shape), ShapeName(c.shape)) << c.method << " " << c.path;
    EXPECT_EQ(found->listsBelow, c.listsBelow) << c.method << " " << c.path;
  }
}

TEST(GatewayRoutes, LiteralSegmentsWinOverPlaceholders) {
  RouteMatch me = table().Find("GET", "/v1/publisher/profiles/me");
  ASSERT_EQ(me.kind, RouteMatch::Kind::kFound);
  EXPECT_EQ(me.route->path, "/v1/publisher/profiles/me");
  // No GET on /accounts/v1/provision itself: the account named "provision".
  RouteMatch get = table().Find("GET", "/accounts/v1/provision");
  ASSERT_EQ(get.kind, RouteMatch::Kind::kFound);
  EXPECT_EQ(get.route->path, "/accounts/v1/{account}");
  RouteMatch post = table().Find("POST", "/accounts/v1/provision");
  ASSERT_EQ(post.kind, RouteMatch::Kind::kFound);
  EXPECT_EQ(post.route->path, "/accounts/v1/provision");
}

TEST(GatewayRoutes, UnknownPathsMethodsAndMalformedPaths) {
  struct Case {
    const char* method;
    const char* path;
    RouteMatch::Kind kind;
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
      {"GET", "/nope/v1", RouteMatch::Kind::kUnknownRoute, {}},
      {"GET", "/", RouteMatch::Kind::kUnknownRoute, {}},
      {"GET", "/organizations/v1/", RouteMatch::Kind::kUnknownRoute, {}},
      {"GET", "/organizations//v1", RouteMatch::Kind::kUnknownRoute, {}},
      {"GET", "/organizations/v1/o1/extra/deeper/still", RouteMatch::Kind::kUnknownRoute, {}},
      {"PATCH", "/organizations/v1/o1", RouteMatch::Kind::kMethodNotAllowed, {"DELETE", "GET", "PUT"}},
      {"DELETE", "/organizations/v1", RouteMatch::Kind::kMethodNotAllowed, {"GET", "POST"}},
      {"OPTIONS", "/v1/rollouts", RouteMatch::Kind::kMethodNotAllowed, {"GET", "POST"}},
      {"GET", "/organizations/v1/%zz", RouteMatch::Kind::kBadPath, {}},
      {"GET", "/organizations/v1/%4", RouteMatch::Kind::kBadPath, {}},
      {"GET", "organizations/v1", RouteMatch::Kind::kBadPath, {}},
      {"GET", "", RouteMatch::Kind::kBadPath, {}},
  };
  for (const Case& c : cases) {
    RouteMatch m = table().Find(c.method, c.path);
    EXPECT_EQ(static_cast<int>(m.kind), static_cast<int>(c.kind)) << c.method << " " << c.path;
    EXPECT_EQ(m.allowed, c.allowed) << c.method << " " << c.path;
  }
}

TEST(GatewayRoutes, EscapesAreResolvedPerSegment) {
  RouteMatch m = table().Find("GET", "/organizations/v1/a%2Fb%20c");
  ASSERT_EQ(m.kind, RouteMatch::Kind::kFound);
  EXPECT_EQ(m.route->path, "/organizations/v1/{org}");
  ASSERT_EQ(m.segments.size(), 3u);
  EXPECT_EQ(m.segments[2], "a/b c");
  // An escaped literal still matches the literal.
  RouteMatch rotate = table().Find("POST", "/developer/v1/services/s1/credentials%3Arotate");
  ASSERT_EQ(rotate.kind, RouteMatch::Kind::kFound);
  EXPECT_EQ(rotate.route->path, "/developer/v1/services/{service}/credentials:rotate");
}

TEST(GatewayRoutes, SegmentsWithTextAroundAPlaceholder) {
  const ops::Op op{"rotate", "POST", "/keys/v1/{key}:rotate", false, "Rotate"};
  const ops::Op get{"get", "GET", "/keys/v1/{key}", false, "Get"};
  RouteTable t = RouteTable::FromOperations({Operation{Service::kIdentity, "keys", op, nullptr, nullptr},
                                             Operation{Service::kIdentity, "keys", get, nullptr, nullptr}});
  RouteMatch m = t.Find("POST", "/keys/v1/k1:rotate");
  ASSERT_EQ(m.kind, RouteMatch::Kind::kFound);
  EXPECT_EQ(m.route->path, "/keys/v1/{key}:rotate");
  EXPECT_EQ(m.route->segments[2].Value("k1:rotate"), "k1");
  EXPECT_EQ(t.Find("POST", "/keys/v1/:rotate").kind, RouteMatch::Kind::kMethodNotAllowed);  // only GET {key}
  EXPECT_EQ(t.Find("GET", "/keys/v1/k1").route->path, "/keys/v1/{key}");
}

TEST(GatewayRoutes, TheSameMethodAndPathTwiceIsReported) {
  const ops::Op a{"get", "GET", "/things/v1/{thing}", false, "Get"};
  const ops::Op b{"show", "GET", "/things/v1/{id}", false, "Show"};
  RouteTable t = RouteTable::FromOperations({Operation{Service::kDevice, "things", a, nullptr, nullptr},
                                             Operation{Service::kDevice, "things", b, nullptr, nullptr}});
  EXPECT_EQ(t.routes().size(), 1u);
  ASSERT_EQ(t.shadowed().size(), 1u);
  EXPECT_EQ(t.shadowed()[0], "GET /things/v1/{id}");
}

TEST(GatewayRoutes, DecodeSegment) {
  EXPECT_EQ(DecodeSegment("a%2Fb%20c"), "a/b c");
  EXPECT_EQ(DecodeSegment("plain+plus"), "plain+plus");
  EXPECT_EQ(DecodeSegment("%e2%82%ac"), "\xe2\x82\xac");
  EXPECT_EQ(DecodeSegment("%"), std::nullopt);
  EXPECT_EQ(DecodeSegment("%2"), std::nullopt);
  EXPECT_EQ(DecodeSegment("%g0"), std::nullopt);
}

}  // namespace
}  // namespace zelk::gateway
