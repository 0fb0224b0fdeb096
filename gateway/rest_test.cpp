#include "gateway/rest.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "cli/internal/platform/json.h"
#include "gateway/store.h"

namespace zelk::gateway {
namespace {

boost::json::value parse(std::string_view s) {
  auto v = platform::ParseJson(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : boost::json::value();
}

// The examples of RFC 7396, appendix A.
TEST(GatewayRest, MergePatchFollowsRfc7396) {
  struct Case {
    const char* target;
    const char* patch;
    const char* result;
  };
  const Case cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
      {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
      {R"({"a":"foo"})", R"(null)", R"(null)"},
      {R"({"a":"foo"})", R"("bar")", R"("bar")"},
      {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
      {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
  };
  for (const Case& c : cases) {
    boost::json::value got = MergePatch(parse(c.target), parse(c.patch));
    EXPECT_EQ(got, parse(c.result)) << c.target << " + " << c.patch << " gave " << boost::json::serialize(got);
  }
}

// A document below an item, served on a small table of its own (the
// operation tables have no DELETE of a document).
class GatewayRestDocuments : public ::testing::Test {
 protected:
  static constexpr ops::Op kOps[] = {
      {"get", "GET", "/things/v1/{thing}", false, "Get"},
      {"settings", "GET", "/things/v1/{thing}/settings", false, "Settings"},
      {"set", "PUT", "/things/v1/{thing}/settings", true, "Set"},
      {"tune", "PATCH", "/things/v1/{thing}/settings", true, "Tune"},
      {"reset", "DELETE", "/things/v1/{thing}/settings", false, "Reset"},
  };
  void SetUp() override {
    std::vector<Operation> operations;
    for (const ops::Op& op : kOps) operations.push_back(Operation{Service::kDevice, "things", op, nullptr, nullptr});
    table_ = RouteTable::FromOperations(operations);
    auto store = Store::Open("");
    ASSERT_TRUE(store);
    store_ = std::move(*store);
  }
  Answer serve(const std::string& method, const std::string& path, const std::string& body = "") {
    RouteMatch m = table_.Find(method, path);
    EXPECT_EQ(m.kind, RouteMatch::Kind::kFound) << method << " " << path;
    Transaction tx(*store_);
    Answer a = Serve(*m.route, m.segments, method, body, tx, 1767225600);
    tx.Commit();
    return a;
  }
  RouteTable table_;
  std::unique_ptr<Store> store_;
};

TEST_F(GatewayRestDocuments, ADocumentIsAMemberOfItsItem) {
  EXPECT_EQ(serve("GET", "/things/v1/t1/settings").status, 404);
  EXPECT_EQ(serve("DELETE", "/things/v1/t1/settings").status, 404);
  Answer put = serve("PUT", "/things/v1/t1/settings", R"({"mode":"eco","level":1})");
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(put.body, R"({"mode":"eco","level":1})");
  Answer patch = serve("PATCH", "/things/v1/t1/settings", R"({"level":null,"fan":2})");
  EXPECT_EQ(patch.status, 200);
  EXPECT_EQ(patch.body, R"({"mode":"eco","fan":2})");
  EXPECT_EQ(serve("GET", "/things/v1/t1/settings").body, patch.body);
  Answer item = serve("GET", "/things/v1/t1");
  ASSERT_EQ(item.status, 200);
  boost::json::value v = parse(item.body);
  EXPECT_EQ(v.at("id"), "t1");
  EXPECT_EQ(v.at("settings"), parse(patch.body));
  EXPECT_EQ(serve("DELETE", "/things/v1/t1/settings").status, 204);
  EXPECT_EQ(serve("GET", "/things/v1/t1/settings").status, 404);
  // The item stays, without the document.
  EXPECT_FALSE(parse(serve("GET", "/things/v1/t1").body).as_object().contains("settings"));
  EXPECT_EQ(serve("PUT", "/things/v1/t1/settings", "[1]").status, 400);
}

TEST(GatewayRest, PathOfEscapesEachSegment) {
  std::vector<std::string> segs{"organizations", "v1", "a/b c", "ous"};
  EXPECT_EQ(PathOf(segs, 4), "/organizations/v1/a%2Fb%20c/ous");
  EXPECT_EQ(PathOf(segs, 2), "/organizations/v1");
  EXPECT_EQ(PathOf(segs, 0), "");
}

}  // namespace
}  // namespace zelk::gateway
