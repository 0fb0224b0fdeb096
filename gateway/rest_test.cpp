#include "gateway/rest.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "cli/internal/platform/json.h"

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

TEST(GatewayRest, PathOfEscapesEachSegment) {
  std::vector<std::string> segs{"organizations", "v1", "a/b c", "ous"};
  EXPECT_EQ(PathOf(segs, 4), "/organizations/v1/a%2Fb%20c/ous");
  EXPECT_EQ(PathOf(segs, 2), "/organizations/v1");
  EXPECT_EQ(PathOf(segs, 0), "");
}

}  // namespace
}  // namespace zelk::gateway
