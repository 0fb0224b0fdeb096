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
      // Escapes of surrogates that are not half of a pair are well-formed.
      {R"({"name":"x\ud83d"})", true},
      {R"("\udc00")", true},
      {R"("\ud800\u0041")", true},
      {R"(["\ud83d\ude00", "\uDBFF"])", true},
      {R"(["\ud800",])", false},
      {R"("\ud800" x)", false},
      {R"("\ud80")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidJson(c.text), c.valid) << c.text.substr(0, 40);
}

TEST(ParseJsonTest, ValueAndError) {
  auto v = ParseJson(R"({"a": [1, "b"]})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_object().at("a").as_array().at(1).as_string(), "b");
  EXPECT_FALSE(ParseJson("{").ok());
}

TEST(ParseJsonTest, LoneSurrogatesDecodeToReplacementCharacter) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"(["x\ud83d"])", "x\xEF\xBF\xBD"},
      {R"(["\udc00y"])", "\xEF\xBF\xBDy"},
      {R"(["\ud800\ud83d\ude00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(["\\ud800"])", "\\ud800"},  // an escaped backslash, then letters
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.json);
    ASSERT_TRUE(v.ok()) << c.json << ": " << v.error().message;
    EXPECT_EQ(std::string(v->as_array().at(0).as_string().c_str()), c.want) << c.json;
  }
  // As a member name too, and alongside members the reader goes on to use.
  auto v = ParseJson(R"({"\ud83d": 1, "error": "invalid_grant"})");
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v->as_object().at("error").as_string(), "invalid_grant");
  EXPECT_TRUE(v->as_object().contains("\xEF\xBF\xBD"));
}

TEST(ParseJsonTest, ErrorsNamePlaceAndExpectation) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"", "incomplete JSON at line 1, column 1 (expected a value)"},
      {" \n ", "incomplete JSON at line 2, column 2 (expected a value)"},
      {"OK", "syntax error at line 1, column 1 (expected a value)"},
      {"not json", "syntax error at line 1, column 1 (expected null)"},
      {"[tru]", "syntax error at line 1, column 2 (expected true)"},
      {"[1,fals]", "syntax error at line 1, column 4 (expected false)"},
      {"[1.]", "syntax error at line 1, column 4 (expected a digit)"},
      {"[01]", "syntax error at line 1, column 3 (expected ',' or ']')"},
      {"[1 2]", "syntax error at line 1, column 4 (expected ',' or ']')"},
      {"[1,]", "syntax error at line 1, column 4 (expected a value)"},
      {"[", "incomplete JSON at line 1, column 2 (expected a value or ']')"},
      {"{", "incomplete JSON at line 1, column 2 (expected a string key or '}')"},
      {"{1:2}", "syntax error at line 1, column 2 (expected a string key or '}')"},
      {R"({"a":1,})", "syntax error at line 1, column 8 (expected a string key)"},
      {R"({"a" 1})", "syntax error at line 1, column 6 (expected ':')"},
      {R"({"a":})", "syntax error at line 1, column 6 (expected a value)"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "syntax error at line 3, column 3 (expected ',' or '}')"},
      {R"({"a":[1,{"b":2]})", "syntax error at line 1, column 15 (expected ',' or '}')"},
      {R"({"version":1} {})", "extra data at line 1, column 15 (expected the end of the text)"},
      {R"({"version":1,"credentials":[{"name":"a")", "incomplete JSON at line 1, column 40 (expected ',' or '}')"},
      {R"({"token":"abc)", "incomplete JSON at line 1, column 14 (expected '\"' to end the string)"},
      // Columns count characters, not bytes.
      {"{\"\xC3\xA9\xE6\x97\xA5\": x}", "syntax error at line 1, column 8 (expected a value)"},
      {"[\"a\tb\"]", "syntax error at line 1, column 4 (expected a control character written as an escape)"},
      {R"(["a\qb"])", R"(syntax error at line 1, column 5 (expected an escape: \" \\ \/ \b \f \n \r \t or \uXXXX))"},
      {std::string(kJsonMaxDepth + 1, '['), "too deep at line 1, column 10001"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.json);
    ASSERT_FALSE(v.ok()) << c.json;
    EXPECT_EQ(v.error().message, c.want) << c.json.substr(0, 60);
  }
}

TEST(ParseJsonTest, ErrorsNeverQuoteTheText) {
  for (const std::string json : {R"({"secret":"hunter2" "x"})", R"({"secret":"hunter2)", R"({"hunter2")",
                                 R"(hunter2)", R"({"a":"hunter2"}hunter2)"}) {
    auto v = ParseJson(json);
    ASSERT_FALSE(v.ok()) << json;
    EXPECT_EQ(v.error().message.find("hunter2"), std::string::npos) << v.error().message;
    EXPECT_EQ(v.error().message.find("hunt"), std::string::npos) << v.error().message;
  }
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
