#include "gateway/routes.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "cli/cmd/zelk/extensions.h"
#include "cli/extension/ops/table.h"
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
    if (op.service.service == "marketplace" && op.op.body) ++marketplaceBodies;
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
      // ...and so is one with items below it, in any template.
      {"POST", "/v1/account/applications/{provisioning}/assignments", Shape::kCollection, false},
      {"GET", "/v1/integrations/licensing/requests", Shape::kCollection, false},
      {"POST", "/identity/v1/authorize", Shape::kCollection, false},
      {"GET", "/v1/commerce/overview", Shape::kView, false},
      {"GET", "/v1/publisher/releases/{release}/history", Shape::kView, false},
      {"GET", "/attributes/v1/things/{thing}/audit", Shape::kView, true},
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

const Route& route(std::string_view method, std::string_view path) {
  for (const Route& r : table().routes()) {
    if (r.method == method && r.path == path) return r;
  }
  throw std::logic_error("no route " + std::string(method) + " " + std::string(path));
}

std::string keyOf(const std::vector<Segment>& segments) {
  std::string key;
  for (const Segment& s : segments) key += "/" + s.text + (s.param ? "{}" + s.suffix : "");
  return key;
}

// Where each route keeps its state: the record that the item's GET reads is
// the one its actions, documents and views meet.
TEST(GatewayRoutes, StateIsKeptWhereThePathsSay) {
  struct Case {
    const char* method;
    const char* path;
    const char* record;  // the record template
    const char* member;
  };
  const Case cases[] = {
      {"GET", "/organizations/v1", "/organizations/v1/{}", ""},
      {"POST", "/organizations/v1", "/organizations/v1/{}", ""},
      {"GET", "/organizations/v1/{org}", "/organizations/v1/{}", ""},
      {"POST", "/alarms/v1/{alarm}/transition", "/alarms/v1/{}", ""},
      {"GET", "/alarms/v1/{alarm}", "/alarms/v1/{}", ""},
      {"PATCH", "/twins/v1/{thing}/desired", "/twins/v1/{}", "desired"},
      {"GET", "/twins/v1/{thing}", "/twins/v1/{}", ""},
      {"GET", "/twins/v1/{thing}/events", "/twins/v1/{}", ""},
      {"PUT", "/accounts/v1/{account}/status", "/accounts/v1/{}", "status"},
      {"PUT", "/v1/commerce/profile", "/v1/commerce", "profile"},
      {"GET", "/v1/commerce/overview", "/v1/commerce", ""},
      {"GET", "/identity/v1/accounts/{account}/service-user-credential-policy", "/identity/v1/accounts/{}",
       "service-user-credential-policy"},
      {"GET", "/v1/publisher/profiles/me", "/v1/publisher/profiles/{}", ""},
      {"GET", "/attributes/v1/things/{thing}/audit", "/attributes/v1/things/{}", ""},
  };
  for (const Case& c : cases) {
    const Route& r = route(c.method, c.path);
    EXPECT_EQ(keyOf(r.RecordTemplate()), c.record) << c.method << " " << c.path;
    EXPECT_EQ(r.member, c.member) << c.method << " " << c.path;
  }
  // An item's PUT keeps the documents below it.
  EXPECT_EQ(route("PUT", "/accounts/v1/{account}").documents, std::vector<std::string>{"status"});
  EXPECT_EQ(route("GET", "/twins/v1/{thing}").documents, std::vector<std::string>{"desired"});
  EXPECT_TRUE(route("GET", "/organizations/v1/{org}").documents.empty());
}

// How each route can answer 2xx: on its own, once another operation wrote
// its record, or only from a seed.
TEST(GatewayRoutes, ReachFollowsWhatTheOtherRoutesWrite) {
  struct Case {
    const char* method;
    const char* path;
    Reach reach;
  };
  const Case cases[] = {
      {"POST", "/organizations/v1", Reach::kAlways},
      {"PUT", "/organizations/v1/{org}", Reach::kAlways},
      {"POST", "/alarms/v1/{alarm}/transition", Reach::kAlways},
      {"PATCH", "/twins/v1/{thing}/desired", Reach::kAlways},
      {"GET", "/v1/commerce/overview", Reach::kAlways},
      {"GET", "/organizations/v1", Reach::kAlways},
      {"GET", "/organizations/v1/{org}", Reach::kAfterWrite},  // created by POST and PUT
      {"DELETE", "/organizations/v1/{org}", Reach::kAfterWrite},
      {"GET", "/accounts/v1/provision/batch/{batch}", Reach::kAfterWrite},    // by the collection's create
      {"GET", "/alarms/v1/{alarm}", Reach::kAfterWrite},                      // by the transition action
      {"GET", "/twins/v1/{thing}", Reach::kAfterWrite},                       // by the desired document
      {"GET", "/v1/publisher/releases/{release}", Reach::kAfterWrite},        // by its actions
      {"GET", "/attributes/v1/things/{thing}/{bucket}", Reach::kAfterWrite},  // lists the keys PUT below it
      {"GET", "/identity/v1/accounts/{account}/service-user-credential-policy", Reach::kAfterWrite},
      {"GET", "/quota/v1/plans/{plan}", Reach::kSeed},
      {"GET", "/audit/v1/events/{event}", Reach::kSeed},
      {"DELETE", "/service-catalog/v1/installations/{installation}", Reach::kSeed},
      {"DELETE", "/organizations/v1/{org}/scps/{scp}/attachments/{target-type}/{target-id}", Reach::kSeed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReachName(route(c.method, c.path).reach), ReachName(c.reach)) << c.method << " " << c.path;
  }
  // Only reads, merges and deletes of records may need a seed: every
  // create, action and document write, every listing and view succeeds on
  // its own.
  for (const Route& r : table().routes()) {
    bool readsARecord = (r.shape == Shape::kItem && r.method != "PUT" && r.method != "POST") ||
                        (r.shape == Shape::kSingleton && (r.method == "GET" || r.method == "DELETE"));
    if (!readsARecord) {
      EXPECT_EQ(ReachName(r.reach), ReachName(Reach::kAlways)) << r.method << " " << r.path;
    } else {
      EXPECT_NE(ReachName(r.reach), ReachName(Reach::kAlways)) << r.method << " " << r.path;
    }
  }
}

// A document is a member of a record: never one of the members the gateway
// keeps for itself.
TEST(GatewayRoutes, NoDocumentTakesAGatewayMember) {
  for (const Route& r : table().routes()) {
    for (const char* own : {"id", "actions", "created_at", "updated_at"}) {
      EXPECT_NE(r.member, own) << r.method << " " << r.path;
    }
  }
}

TEST(GatewayRoutes, RecordsAreKeptWhereSomeRouteReadsOrWritesThem) {
  struct Case {
    const char* path;
    bool kept;
  };
  const Case cases[] = {
      {"/quota/v1/plans/basic", true},         // an item
      {"/wendlock/v1/launch-links/l1", true},  // created by a collection's POST, no item route
      {"/v1/commerce", true},                  // the record of the profile document and the overview
      {"/twins/v1/t1", true},
      {"/quota/v1/plans", false},       // a collection, not a record
      {"/twins/v1/t1/desired", false},  // a document: a member of /twins/v1/t1
      {"/nowhere/v1/x", false},
      {"/organizations/v1/o1/extra", false},
  };
  for (const Case& c : cases) {
    auto segments = SplitPath(c.path);
    ASSERT_TRUE(segments) << c.path;
    EXPECT_EQ(table().KeepsRecordAt(*segments), c.kept) << c.path;
  }
  EXPECT_EQ(SplitPath("no/slash"), std::nullopt);
  EXPECT_EQ(SplitPath("/a/%zz"), std::nullopt);
  EXPECT_EQ(SplitPath("/a/b%2Fc"), (std::vector<std::string>{"a", "b/c"}));
}

// A record whose id is the word of a path that another route reads (GET
// ".../delegations/received" beside ".../delegations/{delegation}") could
// never be read: such paths are known to the table, so that writes and
// seeds refuse them.
TEST(GatewayRoutes, RecordsWhereAnotherRouteReadsThePath) {
  struct Case {
    const char* path;
    bool another;
  };
  const Case cases[] = {
      {"/identity/v1/accounts/a/delegations/received", true},
      {"/identity/v1/organizations/o/permission-sets/managed-policies", true},
      {"/identity/v1/accounts/a/delegations/d1", false},
      {"/identity/v1/organizations/o/permission-sets/received", false},
      {"/accounts/v1/provision", false},  // only POST has the word; GET reads the account
      {"/v1/commerce", false},            // a record kept at a literal path is its own
      {"/twins/v1/t1", false},
      {"/nowhere/v1/x", false},
      {"/", false},
  };
  for (const Case& c : cases) {
    auto segments = SplitPath(c.path);
    ASSERT_TRUE(segments) << c.path;
    EXPECT_EQ(table().NamesAnotherRoute(*segments), c.another) << c.path;
  }
  // Over the whole table: the reads whose word could be a record's id.
  std::set<std::string> words;
  for (const Route& r : table().routes()) {
    if (r.method != "GET" || r.segments.back().param) continue;
    auto segments = SplitPath(fill(r.path, "x"));
    if (table().KeepsRecordAt(*segments) && table().NamesAnotherRoute(*segments)) words.insert(r.path);
  }
  EXPECT_EQ(words, (std::set<std::string>{"/accounts/v1/provision/jobs", "/attributes/v1/things/{thing}/audit",
                                          "/identity/v1/accounts/{account}/delegations/received",
                                          "/identity/v1/organizations/{org}/permission-sets/managed-policies",
                                          "/v1/publisher/profiles/me"}));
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
  RouteTable t = RouteTable::FromOperations(
      {Operation{Service{}, "keys", op, nullptr, nullptr}, Operation{Service{}, "keys", get, nullptr, nullptr}});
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
  RouteTable t = RouteTable::FromOperations(
      {Operation{Service{}, "things", a, nullptr, nullptr}, Operation{Service{}, "things", b, nullptr, nullptr}});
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
