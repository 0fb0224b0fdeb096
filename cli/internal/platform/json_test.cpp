#include "cli/internal/platform/json.h"

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

TEST(IsValidJsonTest, Table) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"{}", true},
      {" \n[1, 2.5e3, \"x\", true, null, {\"a\": {}}]\r\n", true},
      {"\"bad \xff utf8\"", true},
      {"0", true},
      {"", false},
      {"   ", false},
      {"OK", false},
      {"{} {}", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"// c\n1", false},
      {"01", false},
      {std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']'), true},
      {std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidJson(c.text), c.valid) << c.text.substr(0, 40);
}

TEST(ParseJsonTest, ValueAndError) {
  auto v = ParseJson(R"({"a": [1, "b"]})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_object().at("a").as_array().at(1).as_string(), "b");
  EXPECT_FALSE(ParseJson("{").ok());
}

TEST(FindJsonMemberTest, ExactOrFoldedLaterMemberWins) {
  struct Case {
    std::string json;
    std::string want;  // value found for "kind", or "-" for none
  } cases[] = {
      {R"({"kind": "a"})", "a"},
      {R"({"KIND": "a"})", "a"},
      {R"({"kind": "a", "Kind": "b"})", "b"},
      {R"({"Kind": "b", "kind": "a"})", "a"},
      {"{\"\xe2\x84\xaaind\": \"kelvin\"}", "kelvin"},
      {"{\"k\xc3\xafnd\": \"x\"}", "-"},
      {R"({"kin": "x", "kinds": "y"})", "-"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    const boost::json::value* m = FindJsonMember(v->as_object(), "kind");
    EXPECT_EQ(m ? std::string(m->as_string().c_str()) : "-", c.want) << c.json;
  }
}

}  // namespace
}  // namespace zelk::platform
