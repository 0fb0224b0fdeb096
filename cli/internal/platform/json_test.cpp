/*
 * Table-driven tests of the JSON reader. IsValidJson is expected to accept one well-formed value
 * with surrounding whitespace, nested up to kJsonMaxDepth. ParseJson returns a boost::json value,
 * or an Error whose message gives the kind of fault, a line and a column counted in characters,
 * and what was expected, without quoting any input. Lone surrogate escapes decode to U+FFFD, and
 * exponents of any size overflow or underflow with their sign kept. DecodeJsonObject fills fields
 * by exact or case-folded name, with the later member winning and nulls ignored. It still reads
 * every member after a wrong type, and reports the first problem.
 */
#include "cli/internal/platform/json.h"

#include <cmath>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

// The depth pair brackets the limit exactly: kJsonMaxDepth opening brackets followed by as many
// closing ones pass, and one more of each fails. Exponent cases never fail for magnitude alone, so
// only a fault elsewhere makes such text invalid, such as a missing comma, a trailing comma or a
// second sign.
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
      // Exponents of any size; a number is JSON whatever its magnitude.
      {"1e2147483647", true},
      {"1e2147483648", true},
      {R"({"n":1e2147483648})", true},
      {"[-1e-2147483648]", true},
      {"0e4294967296", true},
      {"-0.0E+000099999999999999999999", true},
      {"[1e" + std::string(300, '9') + ", 2.5e-" + std::string(300, '7') + "]", true},
      {"0.00000000000000000000000000000001e2147483690", true},
      {"123456789012345678901234567890e-2147483690", true},
      {R"(["\ud800", 1e9999999999, "\udc00"])", true},
      {"[1e9999999999 2]", false},
      {"[1e9999999999,]", false},
      {"[1e99999999999.5]", false},
      {"[1e+-99999999999]", false},
      {"1e", false},
  };
  // Failures print only the first 40 characters, because the depth cases are many thousands of
  // brackets long.
  for (const auto& c : cases) EXPECT_EQ(IsValidJson(c.text), c.valid) << c.text.substr(0, 40);
}

// A huge exponent becomes a double at the limit its sign and magnitude lead to. For example, 1e-32
// times 10^2147483690 still overflows to HUGE_VAL, and 400 nines times 10^-9999999999 underflows
// to zero.
TEST(ParseJsonTest, ExponentsOfAnySizeKeepTheirValue) {
  struct Case {
    std::string json;
    double want;  // the value of the array's element
  } cases[] = {
      {"[1e2147483648]", HUGE_VAL},
      {"[-12.5e99999999999]", -HUGE_VAL},
      {"[1e-2147483648]", 0.0},
      {"[-1e-2147483648]", -0.0},
      {"[0e4294967296]", 0.0},
      {"[-0.000e+4294967296]", -0.0},
      {"[0.00000000000000000000000000000001e2147483690]", HUGE_VAL},
      {"[" + std::string(400, '9') + "e-9999999999]", 0.0},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.json);
    ASSERT_TRUE(v.ok()) << c.json << ": " << v.error().message;
    const boost::json::value& n = v->as_array().at(0);
    ASSERT_TRUE(n.is_double()) << c.json;
    EXPECT_EQ(n.get_double(), c.want) << c.json;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of a zero result is checked on its own.
    EXPECT_EQ(std::signbit(n.get_double()), std::signbit(c.want)) << c.json;
  }
  // Inside a string such text is text, left as it is.
  auto v = ParseJson(R"({"n":"1e2147483648","m":-1e-2147483648})");
  ASSERT_TRUE(v.ok()) << v.error().message;
  // The string member keeps its digits as text, and the number member only has to parse.
  EXPECT_EQ(v->as_object().at("n").as_string(), "1e2147483648");
  // A fault after such a number is placed in the text as it came.
  for (const auto& [json, want] : std::vector<std::pair<std::string, std::string>>{
           {"[1e2147483648,]", "syntax error at line 1, column 15 (expected a value)"},
           {"[\"\\ud800\", -0e-0004294967296 x]", "syntax error at line 1, column 30 (expected ',' or ']')"},
           {"{\"a\":1E+99999999999999999999\n  \"b\"}", "syntax error at line 2, column 3 (expected ',' or '}')"},
       }) {
    // The column counts every character of the long number. In "[1e2147483648,]", the ten exponent
    // digits take columns 4 to 13, the comma column 14 and ']' column 15.
    auto bad = ParseJson(json);
    ASSERT_FALSE(bad.ok()) << json;
    EXPECT_EQ(bad.error().message, want) << json;
  }
}

// A nested value is reachable through as_object, as_array and as_string, and an unclosed object is
// an error.
TEST(ParseJsonTest, ValueAndError) {
  auto v = ParseJson(R"({"a": [1, "b"]})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_object().at("a").as_array().at(1).as_string(), "b");
  EXPECT_FALSE(ParseJson("{").ok());
}

// A surrogate escape that is not half of a pair becomes the three UTF-8 bytes EF BF BD. In the
// third case, the lone high surrogate is replaced and the valid pair after it still decodes to its
// four-byte character.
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
    // The string is copied through c_str so that it can be compared with the expected bytes as a
    // std::string.
    EXPECT_EQ(std::string(v->as_array().at(0).as_string().c_str()), c.want) << c.json;
  }
  // As a member name too, and alongside members the reader goes on to use.
  auto v = ParseJson(R"({"\ud83d": 1, "error": "invalid_grant"})");
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v->as_object().at("error").as_string(), "invalid_grant");
  // The replaced name is stored under the replacement character itself, and the other members are
  // unaffected.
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
    // The message is cut to 60 characters for the deep case, which is 10001 brackets long.
    EXPECT_EQ(v.error().message, c.want) << c.json.substr(0, 60);
  }
}

// Each case puts a secret-like word where a message could quote it. Searching for its prefix
// "hunt" as well catches a message that quotes only part of the text.
TEST(ParseJsonTest, ErrorsNeverQuoteTheText) {
  for (const std::string json : {R"({"secret":"hunter2" "x"})", R"({"secret":"hunter2)", R"({"hunter2")",
                                 R"(hunter2)", R"({"a":"hunter2"}hunter2)"}) {
    auto v = ParseJson(json);
    ASSERT_FALSE(v.ok()) << json;
    EXPECT_EQ(v.error().message.find("hunter2"), std::string::npos) << v.error().message;
    EXPECT_EQ(v.error().message.find("hunt"), std::string::npos) << v.error().message;
  }
}

// The test expects "kind" to match exactly or with letters of another case, and the later of two
// matching members to win. A name led by a non-ASCII character is matched in one case and not in
// the other, and a prefix or an extension of the name never matches.
TEST(DecodeJsonObjectTest, ExactOrFoldedLaterMemberWins) {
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
    std::string kind = "-";
    // The result is a Status that is empty on success, so EXPECT_FALSE asserts that decoding
    // reported no problem.
    EXPECT_FALSE(DecodeJsonObject(v->as_object(), {{"kind", &kind}})) << c.json;
    EXPECT_EQ(kind, c.want) << c.json;
  }
}

TEST(DecodeJsonObjectTest, DocumentOrderNullsAndWrongTypes) {
  struct Case {
    std::string json;
    std::string s, r;  // the fields' values after decoding
    int64_t n;
    bool b;
    std::string error;  // "" for none
  } cases[] = {
      {R"({"s":"a","n":-3,"b":true,"x":[1]})", "a", "", -3, true, ""},
      {R"({"S":"a"})", "a", "", 0, false, ""},
      {R"({"s":"a","S":"b"})", "b", "", 0, false, ""},  // the later member counts
      {R"({"S":"b","s":"a"})", "a", "", 0, false, ""},
      {R"({"s":"a","S":null,"n":4,"N":null,"b":true,"B":null})", "a", "", 4, true, ""},  // a null changes nothing
      {"{\"\u212a\":\"kelvin\",\"r\":\"ok\"}", "", "ok", 0, false, ""},  // names no field
      {R"({"n":9223372036854775807})", "", "", INT64_MAX, false, ""},
      // A member of the wrong type is a failure wherever it stands; the
      // members after it are still read, and the first problem is the result.
      {R"({"s":5,"S":"a"})", "a", "", 0, false, "s: expected a string"},
      {R"({"n":"x","b":1,"s":"a"})", "a", "", 0, false, "n: expected an integer"},
      {R"({"n":1.5})", "", "", 0, false, "n: expected an integer"},
      {R"({"n":9223372036854775808})", "", "", 0, false, "n: expected an integer"},
      {R"({"b":"true"})", "", "", 0, false, "b: expected a boolean"},
      {R"({"r":"bad","s":[]})", "", "", 0, false, "r is bad"},
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.json);
    ASSERT_TRUE(v.ok()) << c.json;
    std::string s, r;
    int64_t n = 0;
    bool b = false;
    // A plain {name, &string} pair fills a string. The .integer and .boolean entries fill those
    // types, and .read hands the member to a callback whose Status becomes the result when it is
    // set.
    const Status e = DecodeJsonObject(
        v->as_object(), {{"s", &s},
                         {.name = "n", .integer = &n},
                         {.name = "b", .boolean = &b},
                         {.name = "r", .read = [&r](const boost::json::value& m) -> Status {
                            // The callback's own error message comes back unchanged. In the last
                            // case, it is reported ahead of the later wrong-typed "s", which
                            // leaves s empty.
                            if (m.as_string() == "bad") return Error{"r is bad"};
                            r = m.as_string().c_str();
                            return std::nullopt;
                          }}});
    EXPECT_EQ(e ? e->message : "", c.error) << c.json;
    EXPECT_EQ(s, c.s) << c.json;
    EXPECT_EQ(r, c.r) << c.json;
    EXPECT_EQ(n, c.n) << c.json;
    EXPECT_EQ(b, c.b) << c.json;
  }
}

}  // namespace
}  // namespace zelk::platform
