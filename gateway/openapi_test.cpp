// The OpenAPI description against the routes it is made from: the same
// bytes every time, every route exactly once under its path and method,
// the placeholders as path parameters, the answers of each shape, the
// credentials of each service, and every reference resolved.
#include "gateway/openapi.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "cli/extension/ops/table.h"
#include "cli/internal/platform/json.h"
#include "gateway/control.h"
#include "gateway/testing.h"

namespace zelk::gateway {
namespace {

namespace json = boost::json;
using namespace zelk::gateway::testing;

// One route table built from the catalog on first call and kept for the whole run, so every test
// and documentPath compare against the same routes.
const RouteTable& table() {
  static const RouteTable t = RouteTable::FromCatalog();
  return t;
}

// The generated text is parsed once and shared; if parsing fails the value is null rather than an
// object, so the tests that read it fail instead of seeing an empty document.
const json::object& document() {
  static const json::value doc = [] {
    auto v = platform::ParseJson(OpenApiDocument(table()));
    return v ? *v : json::value();
  }();
  return doc.as_object();
}

// Chained lookups such as at(at(doc, "paths"), p) never throw: a missing member or one that is not
// an object yields the shared empty object, and the emptiness checks further on catch it.
const json::object& at(const json::object& o, std::string_view key) {
  static const json::object none;
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? v->as_object() : none;
}

// The cast to unsigned char keeps negative chars away from std::tolower; "GET" becomes "get", the
// key an operation has under its path.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A template's segments with the placeholders' names left out.
std::string keyOf(const std::vector<Segment>& segments) {
  // Only the placeholder's name is replaced by {}, while its text and suffix stay, so a literal
  // "users" followed by a placeholder with empty text and suffix gives "/users/{}" whatever the
  // placeholder is called.
  std::string key;
  for (const Segment& s : segments) key += "/" + s.text + (s.param ? "{}" + s.suffix : "");
  return key;
}

// The path of the document that serves this route: the same segments,
// placeholders named as in any template of the same place.
std::string documentPath(const Route& r) {
  // Built once: each documented path goes back through RouteTable::FromOperations so it is split
  // into segments exactly as a route template is, then indexed by its key. A repeated key means
  // two document paths differ only in placeholder names, one place documented twice.
  static const std::map<std::string, std::string> byKey = [] {
    std::map<std::string, std::string> m;
    std::vector<std::string> paths;
    for (const auto& kv : at(document(), "paths")) paths.emplace_back(kv.key());
    std::vector<Operation> operations;
    for (const std::string& p : paths) {
      // Only the path p is read back, through route.path and route.segments; the other fields
      // exist only so FromOperations accepts the operation.
      operations.push_back(Operation{Service{}, "x", ops::Op{"v", "GET", p, false, ""}, nullptr, nullptr});
    }
    RouteTable documented = RouteTable::FromOperations(operations);
    for (const Route& route : documented.routes()) {
      EXPECT_TRUE(m.emplace(keyOf(route.segments), route.path).second) << route.path << " twice in the document";
    }
    return m;
  }();
  // An empty string means no documented path has these segments; callers assert on it.
  auto it = byKey.find(keyOf(r.segments));
  return it == byKey.end() ? "" : it->second;
}

// Two separately built tables must give byte-identical text, ending with the closing brace and the
// final line feed.
TEST(GatewayOpenApi, TheSameBytesEveryTime) {
  std::string a = OpenApiDocument(table());
  std::string b = OpenApiDocument(RouteTable::FromCatalog());
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.ends_with("}\n"));
  ASSERT_TRUE(platform::ParseJson(a)) << a.substr(0, 200);
  EXPECT_EQ(Member(document(), "openapi"), "3.1.0");
  EXPECT_EQ(Member(at(document(), "info"), "title"), "zelk-gateway");
}

TEST(GatewayOpenApi, EveryRouteOnceUnderItsPathAndMethod) {
  const json::object& paths = at(document(), "paths");
  std::set<std::string> operationIds;
  size_t operations = 0;
  for (const auto& path : paths) {
    for (const auto& kv : path.value().as_object()) {
      // "parameters" holds the path's shared placeholders, not an operation, so it is neither
      // counted nor checked for an operationId.
      if (kv.key() == "parameters") continue;
      ++operations;
      std::string id = Member(kv.value(), "operationId");
      EXPECT_FALSE(id.empty()) << path.key() << " " << kv.key();
      // insert returns false on a repeat, flagging a duplicated operationId anywhere in the
      // document.
      EXPECT_TRUE(operationIds.insert(id).second) << "operationId " << id << " twice";
      EXPECT_FALSE(Member(kv.value(), "summary").empty()) << id;
    }
  }
  for (const Route& r : table().routes()) {
    std::string path = documentPath(r);
    ASSERT_FALSE(path.empty()) << r.method << " " << r.path << " is not in the document";
    const json::object& op = at(at(paths, path), lower(r.method));
    // The command's words, joined by dots.
    std::string id;
    // The group's spaces become dots, so group "identity users" with verb "create" expects
    // "identity.users.create".
    for (char c : r.group) id += c == ' ' ? '.' : c;
    EXPECT_EQ(Member(op, "operationId"), id + "." + r.verb) << r.method << " " << r.path;
  }
  // The gateway's own paths: the token endpoint, health (GET and HEAD),
  // reset and the document itself.
  EXPECT_EQ(operations, table().routes().size() + 5);
  // kHealthPath appears once here but carries two operations, GET and HEAD, which is how four
  // paths make up the five extra operations counted above.
  for (std::string_view own : {kTokenPath, kHealthPath, kResetPath, kOpenApiPath}) {
    EXPECT_TRUE(paths.contains(own)) << own;
  }
}

TEST(GatewayOpenApi, PlaceholdersArePathParameters) {
  for (const auto& path : at(document(), "paths")) {
    std::vector<std::string> names;
    // ForEachId gives the template's placeholder names in order; the path's parameters must list
    // the same names in the same order, each in the path and required.
    ops::ForEachId(path.key(), [&](std::string_view id) { names.emplace_back(id); });
    std::vector<std::string> params;
    if (const json::value* p = path.value().as_object().if_contains("parameters")) {
      for (const json::value& param : p->as_array()) {
        EXPECT_EQ(Member(param, "in"), "path") << path.key();
        EXPECT_TRUE(param.as_object().at("required").as_bool()) << path.key();
        params.push_back(Member(param, "name"));
      }
    }
    EXPECT_EQ(params, names) << path.key();
  }
}

// What each shape answers, as rest.h says, in the document.
TEST(GatewayOpenApi, AnswersFollowTheShapes) {
  struct Case {
    Shape shape;
    const char* method;
    std::map<std::string, std::string> success;  // status -> schema ("" none), "+L": with Location
    bool notFound;
  };
  // One expectation per shape and method; the two view cases differ only in whether the view sits
  // below a collection and so lists it.
  const Case cases[] = {
      {Shape::kCollection, "GET", {{"200", "Records"}}, false},
      {Shape::kCollection, "POST", {{"201", "Record+L"}}, false},
      {Shape::kItem, "GET", {{"200", "Record"}}, true},
      {Shape::kItem, "PUT", {{"200", "Record"}, {"201", "Record+L"}}, false},
      {Shape::kItem, "PATCH", {{"200", "Record"}}, true},
      {Shape::kItem, "DELETE", {{"204", ""}}, true},
      {Shape::kAction, "POST", {{"200", "Record"}, {"201", "Record+L"}}, false},
      {Shape::kSingleton, "GET", {{"200", "Document"}}, true},
      {Shape::kSingleton, "PUT", {{"200", "Document"}, {"201", "Document+L"}}, false},
      {Shape::kSingleton, "PATCH", {{"200", "Document"}, {"201", "Document+L"}}, false},
      {Shape::kView, "GET", {{"200", "Record|Nothing"}}, false},
      {Shape::kView, "GET", {{"200", "Records"}}, false},  // a view below a collection lists it
  };
  for (const Case& c : cases) {
    const Route* route = nullptr;
    // A view case that expects "Records" picks a route whose stateListed is set, and the other
    // view case picks one whose stateListed is clear.
    bool lists = c.shape == Shape::kView && c.success.begin()->second == "Records";
    for (const Route& r : table().routes()) {
      bool sameView = c.shape != Shape::kView || r.stateListed == lists;
      // The first matching route stands for its shape and method; routes with listsBelow are left
      // out of every case.
      if (r.shape == c.shape && r.method == c.method && !r.listsBelow && sameView && !route) route = &r;
    }
    ASSERT_TRUE(route) << ShapeName(c.shape) << " " << c.method;
    const json::object& responses =
        at(at(at(at(document(), "paths"), documentPath(*route)), lower(c.method)), "responses");
    for (const auto& [status, expected] : c.success) {
      const json::object& res = at(responses, status);
      ASSERT_FALSE(res.empty()) << route->path << " " << c.method << " " << status;
      // The "+L" marker is dropped to leave the schema name: "Record+L" gives "Record".
      std::string schema = expected.substr(0, expected.find('+'));
      const json::object& content = at(at(res, "content"), "application/json");
      // A schema by its reference, or "A|B" for anyOf references.
      std::vector<std::string> got, want;
      // The answer's schema is either a single $ref or an anyOf list of $refs; both end up in got
      // in document order.
      if (std::string r = Member(at(content, "schema"), "$ref"); !r.empty()) got.push_back(r);
      if (const json::value* any = at(content, "schema").if_contains("anyOf")) {
        for (const json::value& alt : any->as_array()) got.push_back(Member(alt, "$ref"));
      }
      // Splits the expected name on '|': "Record|Nothing" wants the Record and Nothing schema
      // references in that order; an empty name, as for DELETE's 204, wants none, so no content
      // may be documented.
      for (size_t from = 0; !schema.empty() && from != std::string::npos;) {
        size_t bar = schema.find('|', from);
        want.push_back("#/components/schemas/");
        want.back().append(schema, from, bar == std::string::npos ? std::string::npos : bar - from);
        from = bar == std::string::npos ? bar : bar + 1;
      }
      EXPECT_EQ(got, want) << route->path << " " << c.method << " " << status;
      // A Location header must be present exactly when the case marks the status with "+L".
      EXPECT_EQ(at(res, "headers").contains("Location"), expected.ends_with("+L")) << route->path << " " << status;
    }
    // Every documented 2xx answer must appear in the case, so no success status is listed beyond
    // what the shape gives.
    for (const auto& kv : responses) {
      if (kv.key().starts_with("2")) {
        EXPECT_TRUE(c.success.count(kv.key())) << route->path << " " << kv.key();
      }
    }
    EXPECT_EQ(responses.contains("404"), c.notFound) << route->path << " " << c.method;
    // These three answers must be references into the shared responses; rfind at position 0 tests
    // the prefix, and responses.at throws if one is missing.
    for (const char* always : {"400", "401", "default"}) {
      EXPECT_EQ(Member(responses.at(always), "$ref").rfind("#/components/responses/", 0), 0u) << always;
    }
  }
}

TEST(GatewayOpenApi, EachServiceAsksForTheCredentialsItAccepts) {
  const json::object& schemes = at(at(document(), "components"), "securitySchemes");
  EXPECT_EQ(Member(schemes.at("bearer"), "scheme"), "bearer");
  for (const char* name : {"marketplaceSignature", "devicePlatformSignature"}) {
    const json::object& s = at(schemes, name);
    EXPECT_EQ(Member(s, "type"), "apiKey") << name;
    EXPECT_EQ(Member(s, "in"), "header") << name;
    EXPECT_EQ(Member(s, "name"), "Authorization") << name;
    // Both signature schemes must spell out the credential form in their description.
    EXPECT_NE(Member(s, "description").find("ZELK-HMAC-SHA256 Credential=<access key id>/<YYYYMMDD>/<region>/"),
              std::string::npos);
  }
  // The scope service in the credential scope tells the two signature schemes apart.
  EXPECT_NE(Member(at(schemes, "marketplaceSignature"), "description").find("/tarnel/zelk4_request"),
            std::string::npos);
  EXPECT_NE(Member(at(schemes, "devicePlatformSignature"), "description").find("/drovanect/zelk4_request"),
            std::string::npos);

  // Collects scheme names across all security alternatives in order; an operation without a
  // security member makes at throw.
  auto security = [&](const json::object& op) {
    std::vector<std::string> names;
    for (const json::value& alt : op.at("security").as_array()) {
      for (const auto& kv : alt.as_object()) names.emplace_back(kv.key());
    }
    return names;
  };
  const json::object& paths = at(document(), "paths");
  for (const Route& r : table().routes()) {
    // Every route accepts a bearer token; marketplace and device platform routes list their
    // signature scheme before it.
    std::vector<std::string> expected = {"bearer"};
    if (r.service.service == "marketplace") expected = {"marketplaceSignature", "bearer"};
    if (r.service.service == "device platform") expected = {"devicePlatformSignature", "bearer"};
    EXPECT_EQ(security(at(at(paths, documentPath(r)), lower(r.method))), expected) << r.method << " " << r.path;
  }
  // Health, the document and the token endpoint take no credentials, while reset accepts any of
  // the three schemes.
  EXPECT_TRUE(security(at(at(paths, kHealthPath), "get")).empty());
  EXPECT_TRUE(security(at(at(paths, kOpenApiPath), "get")).empty());
  EXPECT_TRUE(security(at(at(paths, kTokenPath), "post")).empty());
  EXPECT_EQ(security(at(at(paths, kResetPath), "post")),
            (std::vector<std::string>{"bearer", "marketplaceSignature", "devicePlatformSignature"}));
}

TEST(GatewayOpenApi, EveryReferenceResolvesAndEveryComponentIsUsed) {
  std::set<std::string> used;
  // Collects every $ref at any depth of objects and arrays.
  std::function<void(const json::value&)> walk = [&](const json::value& v) {
    if (v.is_object()) {
      for (const auto& kv : v.as_object()) {
        if (kv.key() == "$ref") used.insert(std::string(kv.value().as_string()));
        walk(kv.value());
      }
    } else if (v.is_array()) {
      for (const auto& e : v.as_array()) walk(e);
    }
  };
  walk(document());
  std::set<std::string> defined;
  for (const auto& kind : at(document(), "components")) {
    // Security schemes are named in the security lists rather than referenced by $ref, so they are
    // left out of the comparison.
    if (kind.key() == "securitySchemes") continue;
    for (const auto& kv : kind.value().as_object()) {
      defined.insert("#/components/" + std::string(kind.key()) + "/" + std::string(kv.key()));
    }
  }
  // Equal sets mean no reference dangles and no component goes unused.
  EXPECT_EQ(used, defined);
}

TEST(GatewayOpenApi, ServedAtItsPathWithoutCredentials) {
  // A live gateway must serve the same bytes as a fresh build and as its own stored copy, with no
  // credentials; POST is refused with 405 and the methods the path allows.
  RunningGateway gw;
  HttpReply got = Call(gw.port(), "GET", "/openapi.json", "", {});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.body, OpenApiDocument(table()));
  EXPECT_EQ(got.body, gw.gateway().OpenApi());
  HttpReply post = Call(gw.port(), "POST", "/openapi.json", "{}");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD, OPTIONS");
}

}  // namespace
}  // namespace zelk::gateway
