#include "gateway/rest.h"

#include <gtest/gtest.h>

#include "gateway/store.h"

namespace zelk::gateway {
namespace {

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

TEST(GatewayRest, PathOfEscapesEachSegment) {
  std::vector<std::string> segs{"organizations", "v1", "a/b c", "ous"};
  EXPECT_EQ(PathOf(segs, 4), "/organizations/v1/a%2Fb%20c/ous");
  EXPECT_EQ(PathOf(segs, 2), "/organizations/v1");
  EXPECT_EQ(PathOf(segs, 0), "");
}

}  // namespace
}  // namespace zelk::gateway
