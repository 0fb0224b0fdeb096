#include "gateway/rest.h"

#include <gtest/gtest.h>

#include "gateway/store.h"

namespace zelk::gateway {
namespace {

// A document below an item, and records beside a path another route reads,
// served on a small table of its own (the operation tables have no DELETE
// of a document).
class GatewayRestDocuments : public ::testing::Test {
 protected:
  static constexpr ops::Op kOps[] = {
      {"list", "GET", "/things/v1", false, "List"},
      {"create", "POST", "/things/v1", true, "Create"},
      {"featured", "GET", "/things/v1/featured", false, "Featured"},
      {"get", "GET", "/things/v1/{thing}", false, "Get"},
      {"put", "PUT", "/things/v1/{thing}", true, "Put"},
      {"start", "POST", "/things/v1/{thing}/start", false, "Start"},
      {"settings", "GET", "/things/v1/{thing}/settings", false, "Settings"},
      {"set", "PUT", "/things/v1/{thing}/settings", true, "Set"},
      {"tune", "PATCH", "/things/v1/{thing}/settings", true, "Tune"},
      {"reset", "DELETE", "/things/v1/{thing}/settings", false, "Reset"},
  };
  void SetUp() override {
    std::vector<Operation> operations;
    for (const ops::Op& op : kOps) operations.push_back(Operation{Service{}, "things", op, nullptr, nullptr});
    table_ = RouteTable::FromOperations(operations);
    auto store = Store::Open("");
    ASSERT_TRUE(store);
    store_ = std::move(*store);
  }
  Answer serve(const std::string& method, const std::string& path, const std::string& body = "") {
    RouteMatch m = table_.Find(method, path);
    EXPECT_EQ(m.kind, RouteMatch::Kind::kFound) << method << " " << path;
    Transaction tx(*store_);
    Answer a = Serve(table_, *m.route, m.segments, method, body, tx, 1767225600);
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
  auto v = Document::Parse(item.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("id")->text(), "\"t1\"");
  EXPECT_EQ(v->Find("settings")->text(), patch.body);
  EXPECT_EQ(serve("DELETE", "/things/v1/t1/settings").status, 204);
  EXPECT_EQ(serve("GET", "/things/v1/t1/settings").status, 404);
  // The item stays, without the document.
  EXPECT_FALSE(Document::Parse(serve("GET", "/things/v1/t1").body)->Find("settings"));
  EXPECT_EQ(serve("PUT", "/things/v1/t1/settings", "[1]").status, 400);
}

// No write makes a record whose id is the word of a path that another
// route reads: a read of its path would never find it.
TEST_F(GatewayRestDocuments, NoWriteMakesARecordWhereAnotherRouteReads) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"POST", "/things/v1", R"({"id":"@"})"},   // a create naming it
      {"PUT", "/things/v1/@", "{}"},              // a replace that would create it
      {"POST", "/things/v1/@/start", ""},         // an action that would create it
      {"PUT", "/things/v1/@/settings", "{}"},     // documents that would create it
      {"PATCH", "/things/v1/@/settings", "{}"},
  };
  auto named = [](std::string text, const std::string& id) {
    if (size_t at = text.find('@'); at != std::string::npos) text.replace(at, 1, id);
    return text;
  };
  for (const Case& c : cases) {
    Answer a = serve(c.method, named(c.path, "featured"), named(c.body, "featured"));
    EXPECT_EQ(a.status, 400) << c.method << " " << c.path;
    EXPECT_NE(a.body.find(R"("code":"bad_request","message":"the id featured names the path /things/v1/featured, )"
                          R"(which is another route's")"),
              std::string::npos)
        << a.body;
    EXPECT_EQ(serve("GET", "/things/v1").body.find(R"("id":"featured")"), std::string::npos) << c.path;
    // The same write under another id makes its record.
    std::string id = std::string("t-") + c.method + std::to_string(&c - cases);
    EXPECT_EQ(serve(c.method, named(c.path, id), named(c.body, id)).status, 201) << c.method << " " << c.path;
    EXPECT_EQ(serve("GET", "/things/v1/" + id).status, 200);
  }
}

TEST(GatewayRest, PathOfEscapesEachSegment) {
  std::vector<std::string> segs{"organizations", "v1", "a/b c", "ous"};
  EXPECT_EQ(PathOf(segs, 4), "/organizations/v1/a%2Fb%20c/ous");
  EXPECT_EQ(PathOf(segs, 2), "/organizations/v1");
  EXPECT_EQ(PathOf(segs, 0), "");
}

}  // namespace
}  // namespace zelk::gateway
