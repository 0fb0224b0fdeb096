/*
 * Tests for prettyJSON and writePrettyJSON: each table row is checked through both entry points,
 * and the streamed text must equal the returned one plus a newline. Expected texts are written out
 * by hand, built from the same pieces as the input, or made with platform::AppendJsonString, the
 * program's own string encoder. Small writers watch the streaming. DigestWriter folds very large
 * outputs into a hash and a size without keeping them. ChunkWriter records the size of each piece.
 * FailAfterWriter makes writes fail from a chosen call onward.
 */
#include "cli/extension/ops/pretty_json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/internal/platform/json.h"
#include "cli/internal/platform/json_writer.h"

namespace zelk::ops {
namespace {

// One table row; name only labels a failing expectation.
struct Case {
  const char* name;
  std::string input;
  std::string want;  // the re-encoded text; equal to input for answers printed unchanged
};

// Each case runs three checks: the string form, that streaming into a StringWriter succeeds, and
// that the streamed text is the string form with "\n" appended.
void RunTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(prettyJSON(c.input), c.want) << c.name;
    platform::StringWriter w;
    EXPECT_TRUE(writePrettyJSON(c.input, w)) << c.name;
    EXPECT_EQ(w.str(), c.want + "\n") << c.name;
  }
}

// Keys sort by raw bytes, so in the second row 'B' (0x42) < '_' (0x5F) < 'a' (0x61) < 'b'. A
// duplicate key keeps its last value but takes the sorted place of its key, not the place where it
// last appeared.
TEST(PrettyJsonTest, Structure) {
  RunTable({
      {"keys sorted", R"({"b":1,"a":2})", "{\n  \"a\": 2,\n  \"b\": 1\n}"},
      {"byte order, not letter order", R"({"b":1,"B":2,"a":3,"_":4})",
       "{\n  \"B\": 2,\n  \"_\": 4,\n  \"a\": 3,\n  \"b\": 1\n}"},
      {"prefix first", R"({"ab":1,"a":2})", "{\n  \"a\": 2,\n  \"ab\": 1\n}"},
      {"duplicate: last wins at its sorted place", R"({"z":1,"a":2,"z":3})", "{\n  \"a\": 2,\n  \"z\": 3\n}"},
      {"duplicate adjacent", R"({"a":1,"a":[2]})", "{\n  \"a\": [\n    2\n  ]\n}"},
      {"duplicate thrice", R"({"k":1,"j":0,"k":2,"k":3})", "{\n  \"j\": 0,\n  \"k\": 3\n}"},
      {"repeated shapes, with and without duplicates",
       R"([{"b":1,"a":2},{"b":3,"a":4,"b":5},{"b":6,"a":7},{"a":8,"b":9}])",
       "[\n  {\n    \"a\": 2,\n    \"b\": 1\n  },\n  {\n    \"a\": 4,\n    \"b\": 5\n  },\n"
       "  {\n    \"a\": 7,\n    \"b\": 6\n  },\n  {\n    \"a\": 8,\n    \"b\": 9\n  }\n]"},
      {"empty object", "{}", "{}"},
      {"empty array", "[]", "[]"},
      {"empty containers inside", R"({"b":[],"a":{}})", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"nesting", R"({"x":"y","a":[1,{"c":true,"b":null},[false]]})",
       "{\n"
       "  \"a\": [\n"
       "    1,\n"
       "    {\n"
       "      \"b\": null,\n"
       "      \"c\": true\n"
       "    },\n"
       "    [\n"
       "      false\n"
       "    ]\n"
       "  ],\n"
       "  \"x\": \"y\"\n"
       "}"},
      {"white space around and inside", " \t\r\n {\"a\" :\n[ 1 , 2 ] }\n\n", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {"top-level string", "\"s\"", "\"s\""},
      {"top-level number with white space", "  42 ", "42"},
      {"top-level true", "true", "true"},
      {"top-level false", "false", "false"},
      {"top-level null", "null", "null"},
  });
}

TEST(PrettyJsonTest, Strings) {
  RunTable({
      {"short escapes", R"("q\" bs\\ b\b f\f n\n r\r t\t")", R"("q\" bs\\ b\b f\f n\n r\r t\t")"},
      {"other controls in lower-case hex", R"("\u0000 \u0001 \u001F \u000B")", R"("\u0000 \u0001 \u001f \u000b")"},
      {"unneeded escapes become characters", R"("\/ \u0041 \u00E9 \u00e9 \u20ac \ud83d\ude00 \u007f")",
       "\"/ A \xC3\xA9 \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\""},
      {"html characters", R"("<a href='x'>&amp;</a> \u003c")",
       R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e \u003c")"},
      {"line and paragraph separators", "\"a\xE2\x80\xA8 b\\u2029\"", R"("a\u2028 b\u2029")"},
      {"plain UTF-8 kept", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
      {"escapes in keys", R"({"\u0062\n":1,"a\"":2})", "{\n  \"a\\\"\": 2,\n  \"b\\n\": 1\n}"},
      {"empty strings", R"({"":""})", "{\n  \"\": \"\"\n}"},
      {"invalid UTF-8 in a string", "[\"v\xFE\xC3\", \"\xED\xA0\x80\"]",
       "[\n  \"v\xEF\xBF\xBD\xEF\xBF\xBD\",\n  \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"\n]"},
      {"invalid UTF-8 in a key", "{\"k\xFF\":\"v\"}", "{\n  \"k\xEF\xBF\xBD\": \"v\"\n}"},
      // Keys are compared after the replacement: U+FFFD (EF BF BD) sorts before
      // a four-byte character (F0 ...) although the raw byte F8 would not.
      {"invalid key sorted as U+FFFD", "{\"\xF0\x9F\x98\x80\":2,\"\xF8\":1}",
       "{\n  \"\xEF\xBF\xBD\": 1,\n  \"\xF0\x9F\x98\x80\": 2\n}"},
      {"keys equal after replacement are duplicates", "{\"a\xFF\":1,\"a\xFE\":2}",
       "{\n  \"a\xEF\xBF\xBD\": 2\n}"},
      // Lone UTF-16 surrogates decode to U+FFFD; a proper pair to its character.
      {"lone high surrogate", R"("a\ud800b")", "\"a\xEF\xBF\xBD" "b\""},
      {"lone low surrogate", R"("\uDC00")", "\"\xEF\xBF\xBD\""},
      {"high surrogate before a letter escape", R"("\ud800\u0041")", "\"\xEF\xBF\xBD" "A\""},
      {"high surrogate before a pair", R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
      {"lone surrogate at the end", R"(["x\udbff"])", "[\n  \"x\xEF\xBF\xBD\"\n]"},
      {"lone surrogate in a key", R"({"b":1,"\ud800":2})", "{\n  \"b\": 1,\n  \"\xEF\xBF\xBD\": 2\n}"},
      {"escaped backslash before u is no escape", R"(["\\ud800", "\\\ud800"])",
       "[\n  \"\\\\ud800\",\n  \"\\\\\xEF\xBF\xBD\"\n]"},
      {"lone surrogate in a document that is not JSON", R"(["\ud800",])", R"(["\ud800",])"},
      {"lone surrogate before trailing data", R"("\ud800" x)", R"("\ud800" x)"},
  });
}

// Integer literals keep their exact digits however long. Other numbers are printed as the shortest
// text that reads back to the same double, so 1.0 prints as 1 and 1e21 as 1e+21. In the
// verbatim-rule row, 9926038458.989419 has 16 significant digits, so it goes through the double
// and prints as 9926038458.98942. Rows whose value overflows a double must come back byte for byte
// as given.
TEST(PrettyJsonTest, Numbers) {
  RunTable({
      {"doubles",
       "[1.0, 1E2, 0.10, 12345678901234567890.5, 1e21, 1e20, 0.000001, 1e-7, 5e-324, 1.7976931348623157e308, 0.0, "
       "-0.0, 1.5e300, -2.5e-10, 3.14, 100e-2, 0.1e1, 123e-20, 9.99999999999999e-7, 9.999999999999999e20, "
       "0.1e-5, 1e+2, 2.5E-3, -1.5]",
       "[\n  1,\n  100,\n  0.1,\n  12345678901234567000,\n  1e+21,\n  100000000000000000000,\n  0.000001,\n"
       "  1e-7,\n  5e-324,\n  1.7976931348623157e+308,\n  0,\n  -0,\n  1.5e+300,\n  -2.5e-10,\n  3.14,\n  1,\n"
       "  1,\n  1.23e-18,\n  9.99999999999999e-7,\n  999999999999999900000,\n  0.000001,\n  100,\n  0.0025,\n"
       "  -1.5\n]"},
      {"integer literals keep their digits",
       "[0, -0, -1, 9007199254740993, 123456789012345678901234567890, -18446744073709551617, 100000000000000000000000]",
       "[\n  0,\n  -0,\n  -1,\n  9007199254740993,\n  123456789012345678901234567890,\n  -18446744073709551617,\n"
       "  100000000000000000000000\n]"},
      {"integer literal beyond the double range", "[" + std::string(400, '9') + "]",
       "[\n  " + std::string(400, '9') + "\n]"},
      {"underflow becomes zero or a denormal", "[1e-400, -1e-400, 2e-324, 3e-324, 0e400, 0.0e-999]",
       "[\n  0,\n  -0,\n  0,\n  5e-324,\n  0,\n  0\n]"},
      // Decimal literals of up to 15 significant digits print as written;
      // longer ones, trailing zeros and exponents go through the double.
      {"decimals near the verbatim rule",
       "[0.1, 24.10, 123456789012345.6, 12345678901234.5, 0.30000000000000004, 1.000000000000001, "
       "0.000001, 0.0000012, 0.00000123456789012345, 999999999999999.9, -0.000123, 1.5e0, 100.0, "
       "0.123456789012345, 0.1234567890123456, 2.2250738585072014e-308, 0.10000000000000001, 123456789012345.67, "
       "3.14159265358979323846, 9926038458.989419, 91859070750213.49]",
       "[\n  0.1,\n  24.1,\n  123456789012345.6,\n  12345678901234.5,\n  0.30000000000000004,\n"
       "  1.000000000000001,\n  0.000001,\n  0.0000012,\n  0.00000123456789012345,\n  999999999999999.9,\n"
       "  -0.000123,\n  1.5,\n  100,\n  0.123456789012345,\n  0.1234567890123456,\n"
       "  2.2250738585072014e-308,\n  0.1,\n  123456789012345.67,\n  3.141592653589793,\n  9926038458.98942,\n"
       "  91859070750213.48\n]"},
      {"top-level negative zero", "-0", "-0"},
      {"top-level negative zero double", "-0.0", "-0"},
      {"top-level double", " 1.0 ", "1"},
      // Beyond the double range: not decodable, printed as received.
      {"overflow", "[1e400]", "[1e400]"},
      {"overflow in an object", R"({"a":-1e309})", R"({"a":-1e309})"},
      {"overflow just above the largest double", "1.7976931348623159e308", "1.7976931348623159e308"},
      {"overflow of a long mantissa", "0." + std::string(10, '0') + "1e320", "0." + std::string(10, '0') + "1e320"},
      {"largest double rounded down", "1.7976931348623158e308", "1.7976931348623157e+308"},
      // Exponents the parser cannot hold keep their meaning: a zero stays
      // zero, an underflow is a zero of its sign, an overflow prints as it
      // came.
      {"exponents beyond 32 bits",
       "[0e4294967296, -0e-99999999999, 1e-2147483648, -1e-2147483648, 12.5E-00000000000000000009999999999, "
       "{\"1e2147483648\": \"-1e-2147483648\"}]",
       "[\n  0,\n  -0,\n  0,\n  -0,\n  0,\n  {\n    \"1e2147483648\": \"-1e-2147483648\"\n  }\n]"},
      {"overflow with an exponent beyond 32 bits", "[1e2147483648, 2]", "[1e2147483648, 2]"},
      {"overflow with a long exponent", "[1e99999999999]", "[1e99999999999]"},
  });
}

// Every input here fails IsValidJson: a byte-order mark, a comment, a raw tab inside a string,
// trailing data, a bad number form, or an unclosed container. Each must come back unchanged, and
// the stream form must write it with one newline.
TEST(PrettyJsonTest, NotJsonUnchanged) {
  const std::vector<std::string> inputs = {
      "OK",
      "<html><body>Bad Gateway</body></html>",
      "",
      "   \n",
      "{} x",
      "{} {}",
      "1 2",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{'a':1}",
      "nul",
      "01",
      "+1",
      ".5",
      "1.",
      "NaN",
      "\xEF\xBB\xBF{}",
      "// note\n{}",
      "{\"a\":\"tab\there\"}",
      "\"\\x41\"",
      "[1e99999999999,]",
      "{\"a\":[1,2}",
      "[",
  };
  // writePrettyJSON must still report success for these; only a failed write makes it return
  // false.
  for (const auto& in : inputs) {
    EXPECT_EQ(prettyJSON(in), in) << in;
    platform::StringWriter w;
    EXPECT_TRUE(writePrettyJSON(in, w));
    EXPECT_EQ(w.str(), in + "\n") << in;
  }
}

// Covers the notJson flag, which refuses input IsValidJson rejects, while an overflowing number
// still prints unchanged and an underflow prints as -0.
TEST(PrettyJsonTest, RefusesWhatIsNotJsonWithoutWriting) {
  // Asked to, the printer reports an answer that is no JSON (by the test of
  // platform::IsValidJson) instead of writing it; JSON it cannot re-encode
  // still prints unchanged.
  struct Case {
    // The answer handed to writePrettyJSON.
    std::string in;
    // Whether the answer must be refused; it is also checked against IsValidJson first.
    bool notJson;
    // Everything expected on the writer, trailing newline included; empty when refused.
    std::string out;
  } cases[] = {
      {"OK", true, ""},
      {"{} {}", true, ""},
      {"", true, ""},
      {std::string(platform::kJsonMaxDepth + 1, '[') + std::string(platform::kJsonMaxDepth + 1, ']'), true, ""},
      {R"(["\ud800",])", true, ""},
      {R"({"b":"\ud800","a":1})", false, "{\n  \"a\": 1,\n  \"b\": \"\xEF\xBF\xBD\"\n}\n"},
      {"[1e400]", false, "[1e400]\n"},
      {"[1e99999999999]", false, "[1e99999999999]\n"},
      {"[-1e-2147483648]", false, "[\n  -0\n]\n"},
      {" 7 ", false, "7\n"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(platform::IsValidJson(c.in), !c.notJson) << c.in.substr(0, 20);
    platform::StringWriter w;
    // The flag starts at the opposite of the expected value, so the check below proves
    // writePrettyJSON sets it both ways rather than leaving it alone.
    bool notJson = !c.notJson;
    EXPECT_TRUE(writePrettyJSON(c.in, w, &notJson)) << c.in.substr(0, 20);
    EXPECT_EQ(notJson, c.notJson) << c.in.substr(0, 20);
    EXPECT_EQ(w.str(), c.out) << c.in.substr(0, 20);
  }
  // A failing write on valid JSON returns false yet leaves notJson false: write failure and
  // refusal are told apart.
  platform::FailingWriter failing;
  bool notJson = true;
  EXPECT_FALSE(writePrettyJSON("[1]", failing, &notJson));
  EXPECT_FALSE(notJson);
}

// Key names rotate through k0..k6 with i % 7, so many objects share keys while the inner ones also
// hold "z". Since 'k' < 'z', the k key always prints before "z" in the inner object.
TEST(PrettyJsonTest, ObjectsOfOneMemberAndManyShapes) {
  // Objects of one member, objects whose keys no other object shares and
  // objects sharing keys at several depths, nested in one another.
  std::string in = "[";
  std::string want = "[\n";
  for (int i = 0; i < 300; ++i) {
    const std::string k = "k" + std::to_string(i % 7);
    in += std::string(i ? "," : "") + "{\"" + k + "\":{\"z\":" + std::to_string(i) + ",\"" + k + "\":[{\"y\":{}}]}}";
    want += std::string(i ? ",\n" : "") + "  {\n    \"" + k + "\": {\n      \"" + k + "\": [\n        {\n" +
            "          \"y\": {}\n        }\n      ],\n      \"z\": " + std::to_string(i) + "\n    }\n  }";
  }
  in += "]";
  want += "\n]";
  // EXPECT_TRUE on == keeps gtest from printing both long texts on a failure.
  EXPECT_TRUE(prettyJSON(in) == want);
}

// The expected text of n nested arrays fed to sink piece by piece.
template <class Sink>
void NestedArraysText(size_t n, Sink&& sink) {
  // For n = 3 the pieces are "[\n  ", "[\n    ", "[]", "\n  ]" and "\n]", which join to the text
  // checked in NestingBound; each level adds two spaces.
  std::string piece;
  for (size_t d = 0; d + 1 < n; ++d) {
    piece.assign("[\n").append(2 * (d + 1), ' ');
    sink(piece);
  }
  sink(std::string("[]"));
  // Counts d down from n - 2 to 0, closing the outer arrays innermost first.
  for (size_t d = n - 1; d-- > 0;) {
    piece.assign("\n").append(2 * d, ' ').append("]");
    sink(piece);
  }
}

// Folds text into a running digest without keeping it.
class DigestWriter : public platform::Writer {
 public:
  // Each byte is xor-ed into the hash and then multiplied, so the hash depends on byte order;
  // together with size_ it stands in for comparing the full text.
  bool Write(std::string_view data) override {
    for (unsigned char c : data) hash_ = (hash_ ^ c) * 1099511628211ull;
    size_ += data.size();
    return true;
  }
  uint64_t hash() const { return hash_; }
  size_t size() const { return size_; }

 private:
  uint64_t hash_ = 14695981039346656037ull;
  size_t size_ = 0;
};

// Nesting exactly platform::kJsonMaxDepth deep must be re-encoded. Anything deeper, unbalanced
// openers and deep objects must come back unchanged without exhausting the stack.
TEST(PrettyJsonTest, NestingBound) {
  std::string three;
  NestedArraysText(3, [&](const std::string& s) { three += s; });
  EXPECT_EQ(three, "[\n  [\n    []\n  ]\n]");
  EXPECT_EQ(prettyJSON("[[[]]]"), three);

  // Exactly at the bound: re-encoded (about 200 MB of indentation, streamed).
  const size_t n = platform::kJsonMaxDepth;
  DigestWriter got;
  // Output at the bound is large, so both sides go to DigestWriter and only size and hash are
  // compared.
  ASSERT_TRUE(writePrettyJSON(std::string(n, '[') + std::string(n, ']'), got));
  DigestWriter want;
  NestedArraysText(n, [&](const std::string& s) { want.Write(s); });
  want.Write("\n");
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got.hash(), want.hash());

  // Beyond it: printed as received, without a crash.
  const std::vector<std::string> deep = {
      std::string(n + 1, '[') + std::string(n + 1, ']'),
      std::string(1000000, '[') + std::string(1000000, ']'),
      std::string(1000000, '['),
  };
  for (const auto& in : deep) EXPECT_EQ(prettyJSON(in), in) << in.size();
  std::string objects;
  for (size_t i = 0; i <= n; ++i) objects += "{\"a\":";
  objects += "1" + std::string(n + 1, '}');
  EXPECT_EQ(prettyJSON(objects), objects);
}

TEST(PrettyJsonTest, LargeContainersAndCopies) {
  // An object of many members in descending key order, each value needing
  // unescaping (so the copies span several storage blocks), and an array of
  // many small unsorted objects (many node blocks).
  const int members = 200000;
  std::string in = "{";
  for (int i = members - 1; i >= 0; --i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "\"k%06d\":\"x\\u0041%d\\n\",", i, i);
    in += buf;
  }
  in += "\"list\":[";
  const int items = 20000;
  for (int i = 0; i < items; ++i) {
    char buf[80];
    // Inner keys z, m, a must print as a, m, z, and %d.5 decimals stay as written.
    std::snprintf(buf, sizeof buf, "%s{\"z\":%d,\"m\":\"s%d\",\"a\":[%d.5]}", i ? "," : "", i, i, i);
    in += buf;
  }
  in += "]}";

  std::string want = "{\n";
  for (int i = 0; i < members; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "  \"k%06d\": \"xA%d\\n\",\n", i, i);
    want += buf;
  }
  want += "  \"list\": [\n";
  for (int i = 0; i < items; ++i) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "    {\n      \"a\": [\n        %d.5\n      ],\n      \"m\": \"s%d\",\n      \"z\": %d\n    }%s\n", i,
                  i, i, i + 1 < items ? "," : "");
    want += buf;
  }
  want += "  ]\n}";
  EXPECT_TRUE(prettyJSON(in) == want);

  platform::StringWriter w;
  ASSERT_TRUE(writePrettyJSON(in, w));
  EXPECT_TRUE(w.str() == want + "\n");
}

// Every third item repeats "b" with true after "a", so those items print b: true. "items" < "next"
// moves the list to the front.
TEST(PrettyJsonTest, LongListOfOneShape) {
  // The common answer: a long list of objects with the same keys in the same
  // (unsorted) order, some with a duplicate key, after another member.
  const int items = 6000;
  std::string in = "{\"next\":null,\"items\":[";
  std::string want = "{\n  \"items\": [\n";
  for (int i = 0; i < items; ++i) {
    const bool dup = i % 3 == 0;
    in += std::string(i ? "," : "") + "{\"b\":" + std::to_string(i) + ",\"a\":[\"" + std::to_string(i) + "\"]" +
          (dup ? ",\"b\":true" : "") + "}";
    want += "    {\n      \"a\": [\n        \"" + std::to_string(i) + "\"\n      ],\n      \"b\": " +
            (dup ? std::string("true") : std::to_string(i)) + "\n    }" + (i + 1 < items ? "," : "") + "\n";
  }
  in += "]}";
  want += "  ],\n  \"next\": null\n}";
  EXPECT_TRUE(prettyJSON(in) == want);
  platform::StringWriter w;
  // The same object twice inside an array: the expected text indents each line of want by two more
  // spaces after every newline.
  ASSERT_TRUE(writePrettyJSON("[" + in + "," + in + "]", w));
  std::string twice = "[\n  ";
  for (char c : want) {
    twice.push_back(c);
    if (c == '\n') twice += "  ";
  }
  // twice starts with "[\n  ", so substr(4) is the indented object alone for the second element.
  twice = twice + ",\n  " + twice.substr(4) + "\n]\n";
  EXPECT_TRUE(w.str() == twice);
}

// Records the size of each write.
class ChunkWriter : public platform::Writer {
 public:
  // Appends each piece to text and its length to sizes, so a test can check both the content and
  // how the stream was cut.
  bool Write(std::string_view data) override {
    text += data;
    sizes.push_back(data.size());
    return true;
  }
  std::string text;
  std::vector<size_t> sizes;
};

// 50000 small objects give far more than one piece of output. Each write may exceed
// kPrettyChunkSize by at most 1024 bytes.
TEST(PrettyJsonTest, StreamsInChunks) {
  std::string in = "[";
  for (int i = 0; i < 50000; ++i) in += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"n\":\"abc\"}";
  in += "]";
  ChunkWriter w;
  ASSERT_TRUE(writePrettyJSON(in, w));
  EXPECT_EQ(w.text, prettyJSON(in) + "\n");
  ASSERT_GT(w.sizes.size(), 10u);
  for (size_t s : w.sizes) EXPECT_LE(s, kPrettyChunkSize + 1024);
}

TEST(PrettyJsonTest, LongStringsStreamedInPieces) {
  // Multi-byte characters, separators, controls, markup and invalid bytes at
  // every offset around the cuts between pieces.
  std::string value;
  // Index (i * 7 + i / 13) % 13 shifts the order of parts as i grows. Each part therefore meets
  // different neighbours and falls at many offsets against the piece cuts.
  const std::string parts[] = {"\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\x80", "\xE2\x82", "<", "\\n",
                               "a", "\\u0001", "\xFF", "\\ud800", "\\\\", "\xEF\xBF\xBD"};
  for (size_t i = 0; value.size() < 3 * kPrettyChunkSize + 100; ++i) value += parts[(i * 7 + i / 13) % 13];
  for (const std::string& in : {"\"" + value + "\"", "{\"" + value + "\":\"" + value + "x\",\"a\":1}"}) {
    ChunkWriter w;
    ASSERT_TRUE(writePrettyJSON(in, w));
    EXPECT_TRUE(w.text == prettyJSON(in) + "\n");
    EXPECT_GT(w.sizes.size(), 2u);
    // The looser bound of eight chunks allows a long string written in one go.
    for (size_t s : w.sizes) EXPECT_LE(s, 8 * kPrettyChunkSize);
  }
  // A string far longer than a piece that needs no unescaping is kept as
  // a view into the answer, however long.
  const std::string big = "[\"" + std::string((size_t{1} << 24) + 5, 'x') + "\"]";
  DigestWriter got;
  ASSERT_TRUE(writePrettyJSON(big, got));
  DigestWriter want;
  want.Write("[\n  \"" + std::string((size_t{1} << 24) + 5, 'x') + "\"\n]\n");
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got.hash(), want.hash());
}

TEST(PrettyJsonTest, LongStringsAtEveryFillOfTheBuffer) {
  // Long strings, plain and not, met with the output buffer at every fill
  // around the size of a piece: nothing lost, nothing written twice.
  const std::string plain(40000, 'x');
  const std::string marked = std::string(30000, 'y') + "<" + std::string(30000, 'z');
  // Each "  \"ab\",\n" is 8 bytes after the opening "[\n". With 8192 items the short strings fill
  // 65538 bytes, just past kPrettyChunkSize, so the counts around 8192 and 16384 put the long
  // strings at every fill near a piece boundary.
  for (size_t items : {8000u, 8180u, 8190u, 8191u, 8192u, 8193u, 8200u, 16383u, 16384u}) {
    std::string in = "[";
    std::string want = "[\n";
    for (size_t i = 0; i < items; ++i) {
      in += "\"ab\",";
      want += "  \"ab\",\n";
    }
    in += "\"" + plain + "\",\"" + marked + "\",1]";
    want += "  \"" + plain + "\",\n  \"" + std::string(30000, 'y') + "\\u003c" + std::string(30000, 'z') + "\",\n  1\n]";
    ChunkWriter w;
    ASSERT_TRUE(writePrettyJSON(in, w));
    EXPECT_TRUE(w.text == want + "\n") << items;
  }
}

TEST(PrettyJsonTest, LongStringMatchesPlainEscaping) {
  std::string raw;
  for (int i = 0; raw.size() < 2 * kPrettyChunkSize; ++i) raw += (i % 5 == 0) ? "\xE2\x80\xA9\x01\xC3" : "\xC3\xA9<>";
  std::string in = "\"";
  for (unsigned char c : raw) {
    if (c < 0x20) {
      in += "\\u0001";
    } else {
      in.push_back(static_cast<char>(c));
    }
  }
  in += "\"";
  std::string want;
  platform::AppendJsonString(want, raw, platform::InvalidUtf8::kReplace);
  ChunkWriter w;
  ASSERT_TRUE(writePrettyJSON(in, w));
  EXPECT_TRUE(w.text == want + "\n");
}

TEST(PrettyJsonTest, EveryByteAtEveryPosition) {
  // Strings of plain letters with one byte of each class at each position,
  // across the lengths where the scan of plain text changes strides.
  const unsigned char probes[] = {0x00, 0x1F, 0x20, '"', '\\', '/', '<', '>', '&', 'a', 0x7F, 0x80, 0xC3, 0xFF};
  for (size_t len = 1; len <= 19; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (unsigned char probe : probes) {
        std::string raw(len, 'a');
        raw[at] = static_cast<char>(probe);
        std::string in = "\"";
        for (unsigned char c : raw) {
          if (c < 0x20 || c == '"' || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            in += buf;
          } else {
            in.push_back(static_cast<char>(c));
          }
        }
        in += "\"";
        std::string want;
        platform::AppendJsonString(want, raw, platform::InvalidUtf8::kReplace);
        ASSERT_EQ(prettyJSON(in), want) << "length " << len << " at " << at << " byte " << int{probe};
      }
    }
  }
}

// Fails every write after the first `ok` ones.
class FailAfterWriter : public platform::Writer {
 public:
  explicit FailAfterWriter(int ok) : ok_(ok) {}
  // calls counts failed writes as well. With ok = 1 the first write succeeds and every later one
  // fails.
  bool Write(std::string_view) override { return calls++ < ok_; }
  int calls = 0;

 private:
  int ok_;
};

// An answer that is not JSON still goes to the writer, so a failing writer makes that call return
// false as well.
TEST(PrettyJsonTest, WriteFailures) {
  platform::FailingWriter failing;
  EXPECT_FALSE(writePrettyJSON("{\"a\":1}", failing));
  EXPECT_FALSE(writePrettyJSON("not json", failing));

  // 100000 numbers make output longer than one piece, so at least two writes are needed; calls ==
  // 2 shows nothing is written after the first failure.
  std::string in = "[";
  for (int i = 0; i < 100000; ++i) in += std::string(i ? "," : "") + std::to_string(i);
  in += "]";
  FailAfterWriter w(1);
  EXPECT_FALSE(writePrettyJSON(in, w));
  EXPECT_EQ(w.calls, 2);  // stops at the failed write

  FailAfterWriter newline(1);  // the answer goes out, the newline fails
  EXPECT_FALSE(writePrettyJSON("OK", newline));
}

}  // namespace
}  // namespace zelk::ops
