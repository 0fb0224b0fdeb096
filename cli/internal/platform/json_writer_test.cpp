/*
 * Checks AppendJsonString case by case and the layout JsonWriter produces: two-space indentation,
 * commas between members, {} and [] for empty containers, top-level scalars, one trailing newline,
 * and keys escaped like strings.
 */
#include "cli/internal/platform/json_writer.h"

#include <gtest/gtest.h>

namespace zelk::platform {
namespace {

// Wraps AppendJsonString so that each case compares one returned string.
std::string jsonString(std::string_view s, InvalidUtf8 mode = InvalidUtf8::kEscape) {
  std::string out;
  AppendJsonString(out, s, mode);
  return out;
}

TEST(JsonStringTest, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"/", R"("/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.want);
  EXPECT_EQ(jsonString("a\xffz", InvalidUtf8::kReplace), "\"a\xef\xbf\xbdz\"");
}

TEST(JsonWriterTest, IndentsTwoSpacesAndEndsWithNewline) {
  JsonWriter w;
  w.BeginObject()
      .Key("profiles").BeginArray()
      .BeginObject().Key("name").String("local").Key("production").Bool(false).EndObject()
      .BeginObject().EndObject()
      .EndArray()
      .Key("empty").BeginArray().EndArray()
      .Key("n").Int(-42)
      .Key("z").Null()
      .EndObject();
  EXPECT_EQ(w.Finish(),
            "{\n"
            "  \"profiles\": [\n"
            "    {\n"
            "      \"name\": \"local\",\n"
            "      \"production\": false\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"n\": -42,\n"
            "  \"z\": null\n"
            "}\n");
}

TEST(JsonWriterTest, ScalarsAndEmptyContainersAtTopLevel) {
  EXPECT_EQ(JsonWriter().String("x").Finish(), "\"x\"\n");
  EXPECT_EQ(JsonWriter().BeginObject().EndObject().Finish(), "{}\n");
  EXPECT_EQ(JsonWriter().BeginArray().EndArray().Finish(), "[]\n");
  // The empty array after a member still takes a comma and its own line, then prints as [].
  EXPECT_EQ(JsonWriter().BeginArray().Int(1).BeginArray().EndArray().EndArray().Finish(), "[\n  1,\n  []\n]\n");
}

TEST(JsonWriterTest, KeysAreEscapedLikeStrings) {
  EXPECT_EQ(JsonWriter().BeginObject().Key("a<b").Bool(true).EndObject().Finish(), "{\n  \"a\\u003cb\": true\n}\n");
}

}  // namespace
}  // namespace zelk::platform
