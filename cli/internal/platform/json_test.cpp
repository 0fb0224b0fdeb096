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

}  // namespace
}  // namespace zelk::platform
