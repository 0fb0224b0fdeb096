/*
 * Checks Document against fixed cases and against Boost.JSON on random texts: parsing into the one
 * written form, refusals and their messages, repeated keys, depth, member walks, the builders and
 * the merge patch. Fixed cases go through parse, which turns a refused text into a test failure
 * and goes on. Random texts from RandomJson are read by both readers, compared as values, merged
 * against ReferenceMergePatch and checked to be a fixed point.
 */
#include "gateway/document.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "tests/support/merge_patch.h"

namespace zelk::gateway {
namespace {

// A refused text is a non-fatal failure that quotes the text and the error, and the test goes on
// with {}, so a later check fails against "{}" rather than stopping.
Document parse(std::string_view text) {
  auto d = Document::Parse(text);
  EXPECT_TRUE(d) << text << ": " << (d ? "" : d.error().message);
  return d ? *d : Document();
}

// nested(2) is "[[1]]", two levels deep; nested(kMaxDocumentDepth + 1) is one level past the
// limit.
std::string nested(size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// What goes in comes back: numbers as written, strings escaped one way, no
// white space.
TEST(GatewayDocument, KeepsWhatItReadsInOneForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"1.0", "1.0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-18446744073709551616", "-18446744073709551616"},
      {"1e-400", "1e-400"},
      {"-0", "-0"},
      {"1E+2", "1E+2"},
      {"0.1000", "0.1000"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {R"( { "a" : [ 1.50 , true , null , false ] , "b" : { } } )", R"({"a":[1.50,true,null,false],"b":{}})"},
      {R"("a\/b\u00e9\u20AC\t\"\\\u0001\u001F\b\f\n\r")", "\"a/b\xc3\xa9\xe2\x82\xac\\t\\\"\\\\\\u0001\\u001f\\b\\f\\n\\r\""},
      // An escape of a lone surrogate reads as U+FFFD; a pair is one character.
      {R"(["\ud800x","\udc00","\ud83d\ude00"])", "[\"\xef\xbf\xbdx\",\"\xef\xbf\xbd\",\"\xf0\x9f\x98\x80\"]"},
      {R"({"k\u0065y":"v"})", R"({"key":"v"})"},
      {"\"\xc3\xa9\xe2\x82\xac\"", "\"\xc3\xa9\xe2\x82\xac\""},
  };
  // Each case is read twice: in must give out, and out must give itself, so the form is a fixed
  // point.
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.in).text(), c.out) << c.in;
    // The form is a fixed point.
    EXPECT_EQ(parse(c.out).text(), c.out) << c.out;
  }
}

// Found by fuzzing: an exponent of ten digits or more, which the JSON
// reader feeds to its parser as a stand-in of the same length, was kept as
// that stand-in (1e-99999999999 came back as 1e-01000000000).
TEST(GatewayDocument, KeepsExponentsOfAnySizeAsWritten) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"[1e-99999999999]", "[1e-99999999999]"},
      {"[0e99999999999]", "[0e99999999999]"},
      {"[1E+00000000000001,2.5e-0000000000000000000000000000000000000000000001]",
       "[1E+00000000000001,2.5e-0000000000000000000000000000000000000000000001]"},
      {"[1e-1234567890123456789012345678901234567890, 1e-400 ,1.0]",
       "[1e-1234567890123456789012345678901234567890,1e-400,1.0]"},
      // Beside an escape of a lone surrogate, the reader's other stand-in.
      {R"({"a" : -0.0e-10000000000,"b":"\ud800"})", "{\"a\":-0.0e-10000000000,\"b\":\"\xef\xbf\xbd\"}"},
  };
  // Each exponent must come back with all its digits, leading zeros included.
  for (const Case& c : cases) EXPECT_EQ(parse(c.in).text(), c.out) << c.in;
  // A huge exponent that overflows is still refused.
  auto d = Document::Parse(R"({"a":1,"v":1e99999999999})");
  // 1e99999999999 overflows a double, so the range check still applies with the exponent kept
  // whole.
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message.starts_with("holds a number beyond the range of a double")) << d.error().message;
}

TEST(GatewayDocument, RefusesWhatItCouldNotGiveBack) {
  struct Case {
    std::string in;
    const char* error;
  };
  const Case cases[] = {
      {R"({"v":1e400})", "holds a number beyond the range of a double at line 1, column "},
      {R"({"v":-1e400})", "holds a number beyond the range of a double"},
      {"[1.8e308]", "holds a number beyond the range of a double"},
      {"1" + std::string(400, '0'), "holds a number beyond the range of a double"},
      {"{\"v\":\"\xff\"}", "is not UTF-8"},
      {"{\"\xc3\":1}", "is not UTF-8"},
      {"\"\xc0\x80\"", "is not UTF-8"},      // an overlong form
      {"\"\xed\xa0\x80\"", "is not UTF-8"},  // a surrogate in UTF-8
      {"[1,]", "is not valid JSON: syntax error at line 1, column 4"},
      {"", "is not valid JSON"},
      {"{} {}", "is not valid JSON"},
      {"NaN", "is not valid JSON"},
      {nested(kMaxDocumentDepth + 1), "holds arrays and objects nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    auto d = Document::Parse(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_TRUE(d.error().message.starts_with(c.error)) << d.error().message;
  }
  // Exactly kMaxDocumentDepth levels is accepted, and 1e308 is within range, unlike 1.8e308.
  EXPECT_TRUE(Document::Parse(nested(kMaxDocumentDepth)));
  EXPECT_TRUE(Document::Parse("1e308"));
}

TEST(GatewayDocument, ARepeatedKeyKeepsTheLastValueAtThePlaceOfTheFirst) {
  // "a" keeps its first place, before "b", and takes its last value, {"x":[2]}, whose own repeated
  // "x" is reduced the same way.
  EXPECT_EQ(parse(R"({"a":1,"b":2,"a":{"x":1,"x":[2]}})").text(), R"({"a":{"x":[2]},"b":2})");
  // Keys compare as decoded.
  EXPECT_EQ(parse(R"({"a":1,"\u0061":2})").text(), R"({"a":2})");
  // Larger objects take another path.
  std::string many = "{";
  std::string expected = "{";
  // Each of the 40 keys gets a trailing comma in many, closed by the repeated "k7":99 appended
  // after the loop; expected holds k7 once, at its first place, with 99.
  for (int i = 0; i < 40; ++i) {
    many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    expected += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":" + (i == 7 ? "99" : std::to_string(i));
  }
  many += "\"k7\":99}";
  expected += "}";
  EXPECT_EQ(parse(many).text(), expected);
}

TEST(GatewayDocument, DepthMembersAndStrings) {
  struct Case {
    const char* text;
    size_t depth;
  };
  // Brackets inside strings do not count: the third text is array, array, object, so 3, and the
  // string "{" is 0.
  for (const Case& c : {Case{"1", 0}, Case{"{}", 1}, Case{R"([[{"a":"[[[{"}],[]])", 3}, Case{R"("{")", 0}}) {
    EXPECT_EQ(parse(c.text).Depth(), c.depth) << c.text;
  }
  Document d = parse(R"({"a\"b":[1,{"c":2}],"id":"x\u0041","n":null})");
  std::vector<std::pair<std::string, std::string>> members;
  d.ForEachMember([&](const Member& m) { members.emplace_back(m.key, m.value); });
  EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{
                         {"a\\\"b", R"([1,{"c":2}])"}, {"id", R"("xA")"}, {"n", "null"}}));
  EXPECT_EQ(d.Find("id")->AsString(), "xA");
  EXPECT_TRUE(d.Find("n")->IsNull());
  // Find gives nullopt for an absent key and for a non-object, and AsString gives nullopt for
  // null.
  EXPECT_FALSE(d.Find("c"));
  EXPECT_FALSE(d.Find("n")->AsString());
  EXPECT_FALSE(parse("[1]").Find("id"));
  // String escapes only the quote and the newline; the UTF-8 bytes of é stay as they are.
  EXPECT_EQ(Document::String("q\"\n\xc3\xa9").text(), "\"q\\\"\\n\xc3\xa9\"");
}

TEST(GatewayDocument, ObjectsAndArraysAreBuilt) {
  Document body = parse(R"({"n":1.0,"s":"x"})");
  ObjectBuilder b;
  b.Add("id", Document::String("a/b"));
  // Add(Member) copies a member's text as it is (1.0 stays 1.0); Add with a name escapes the name,
  // as "quote\"" shows.
  body.ForEachMember([&](const Member& m) { b.Add(m); });
  b.Add("quote\"", parse("[]"));
  EXPECT_EQ(std::move(b).Finish().text(), R"({"id":"a/b","n":1.0,"s":"x","quote\"":[]})");
  EXPECT_EQ(ObjectBuilder().Finish().text(), "{}");
  EXPECT_EQ(AppendToArray(parse("[1]"), parse("2.0")).text(), "[1,2.0]");
  EXPECT_EQ(AppendToArray(parse("[]"), parse("{}")).text(), "[{}]");
  // A non-array such as null counts as [], so appending 1 gives [1].
  EXPECT_EQ(AppendToArray(parse("null"), parse("1")).text(), "[1]");
}

// The examples of RFC 7396, appendix A, and numbers kept as written.
TEST(GatewayDocument, MergePatchFollowsRfc7396) {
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
      // Members keep their places; numbers their text.
      {R"({"x":1.0,"y":{"p":1E2,"q":2},"z":3})", R"({"y":{"q":null,"r":1.50},"w":10000000000000000000001})",
       R"({"x":1.0,"y":{"p":1E2,"r":1.50},"z":3,"w":10000000000000000000001})"},
  };
  // The expected result is parsed too, so it is compared in the written form.
  for (const Case& c : cases) {
    Document got = MergePatch(parse(c.target), parse(c.patch));
    EXPECT_EQ(got.text(), parse(c.result).text()) << c.target << " + " << c.patch;
  }
}

// Random JSON texts: blanks between tokens, escapes, repeated keys,
// numbers of every form, nesting.
class RandomJson {
 public:
  // A fixed seed makes every run produce the same texts.
  explicit RandomJson(uint32_t seed) : rng_(seed) {}

  std::string Value(int depth) {
    // At depth 0 only pick(6) is drawn, so only scalars come out; arrays (6) and objects (7) need
    // depth left. Strings take three of the eight choices.
    switch (pick(depth > 0 ? 8 : 6)) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2: return number();
      case 3:
      case 4:
      case 5: return string();
      case 6: {
        std::string out = "[" + blank();
        // pick(4) gives 0 to 3 items, each followed by a blank; commas come only between items.
        for (int i = 0, n = pick(4); i < n; ++i) out += (i ? "," + blank() : "") + Value(depth - 1) + blank();
        return out + "]";
      }
      default: {
        std::string out = "{" + blank();
        for (int i = 0, n = pick(5); i < n; ++i) {
          out += (i ? "," + blank() : "") + key() + blank() + ":" + blank() + Value(depth - 1) + blank();
        }
        return out + "}";
      }
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string blank() {
    static const char* kBlanks[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    return kBlanks[pick(7)];
  }
  std::string number() {
    static const char* kNumbers[] = {"0", "-0", "1.0", "1E0", "1e-400", "123456789012345678901234567890",
                                     "-9223372036854775809", "18446744073709551616", "0.1000", "2.5e+10",
                                     "-1.7976931348623157e308", "4.9e-324", "7"};
    return kNumbers[pick(13)];
  }
  std::string key() {
    static const char* kKeys[] = {"\"a\"", "\"b\"", "\"\\u0061\"", "\"id\"", "\"\"", "\"k\\\"q\"", "\"\xc3\xa9\""};
    return kKeys[pick(7)];
  }
  std::string string() {
    static const char* kStrings[] = {"\"\"", "\"x\"", "\"\\n\\t\\\"\\\\\\/\"", "\"\\u0001\\u001F\"",
                                     "\"\\ud83d\\ude00\"", "\"\\ud800\"", "\"\xe2\x82\xac\"", "\"[{\\\"}]\""};
    return kStrings[pick(8)];
  }

  std::mt19937 rng_;
};

// What a Document holds is what Boost.JSON reads from the same text; its
// form is a fixed point; merges agree with a plain RFC 7396 on values.
TEST(GatewayDocument, AgreesWithBoostJsonOnRandomTexts) {
  RandomJson gen(20261217);
  boost::json::parse_options lenient;
  // A larger nesting limit for Boost's reader than its default.
  lenient.max_depth = 1000;
  auto boostRead = [&](std::string_view text) {
    // Boost reads a lone surrogate escape as an error; the gateway as U+FFFD.
    std::string t(text);
    for (size_t at; (at = t.find("\\ud800")) != std::string::npos;) t.replace(at, 6, "\\ufffd");
    return boost::json::parse(t, {}, lenient);
  };
  for (int i = 0; i < 3000; ++i) {
    std::string a = gen.Value(4), b = gen.Value(4);
    auto da = Document::Parse(a);
    ASSERT_TRUE(da) << a << ": " << da.error().message;
    EXPECT_EQ(parse(da->text()).text(), da->text()) << a;
    // Equality of Boost values: the written form reads as the same value as the raw text, repeated
    // keys resolved the same way.
    EXPECT_EQ(boost::json::parse(da->text()), boostRead(a)) << a << "\n" << da->text();
    Document db = parse(b);
    Document merged = MergePatch(*da, db);
    // The merge is checked on values against the reference merge of both raw texts, then its text
    // must be a fixed point.
    EXPECT_EQ(boost::json::parse(merged.text()), zelk::testing::ReferenceMergePatch(boostRead(a), boostRead(b)))
        << a << " + " << b << " = " << merged.text();
    EXPECT_EQ(parse(merged.text()).text(), merged.text());
  }
}

}  // namespace
}  // namespace zelk::gateway
