#include "cli/internal/platform/url.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::platform {
namespace {

TEST(UrlTest, ParseUrlSplitsTheParts) {
  struct Case {
    std::string text;
    Url want;
    std::string hostname, port;
  };
  const Case cases[] = {
      {"https://api.morix.example/identity/v1/self",
       {"https", "", "api.morix.example", "/identity/v1/self", "/identity/v1/self", "", ""},
       "api.morix.example",
       ""},
      {"HTTP://User:Pw@Host.Example:8080/a%2Fb%20c/?x=1&y=%2F#frag",
       {"http", "User:Pw", "Host.Example:8080", "/a%2Fb%20c/", "/a/b c/", "x=1&y=%2F", "frag"},
       "host.example",
       "8080"},
      {"http://[::1]:8080/x", {"http", "", "[::1]:8080", "/x", "/x", "", ""}, "::1", "8080"},
      {"http://[2001:db8::7]/", {"http", "", "[2001:db8::7]", "/", "/", "", ""}, "2001:db8::7", ""},
      {"http://h", {"http", "", "h", "", "", "", ""}, "h", ""},
      {"http://h?q=%zz", {"http", "", "h", "", "", "q=%zz", ""}, "h", ""},  // the query is not decoded
      {"http://h:/a b", {"http", "", "h:", "/a b", "/a b", "", ""}, "h", ""},
      {"http://127.0.0.1:1/oauth2/token", {"http", "", "127.0.0.1:1", "/oauth2/token", "/oauth2/token", "", ""},
       "127.0.0.1", "1"},
      {"https://h/%e2%82%ac", {"https", "", "h", "/%e2%82%ac", "/\xe2\x82\xac", "", ""}, "h", ""},
  };
  for (const Case& c : cases) {
    Result<Url> u = ParseUrl(c.text);
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error().message;
    EXPECT_EQ(u->scheme, c.want.scheme) << c.text;
    EXPECT_EQ(u->userinfo, c.want.userinfo) << c.text;
    EXPECT_EQ(u->host, c.want.host) << c.text;
    EXPECT_EQ(u->rawPath, c.want.rawPath) << c.text;
    EXPECT_EQ(u->path, c.want.path) << c.text;
    EXPECT_EQ(u->rawQuery, c.want.rawQuery) << c.text;
    EXPECT_EQ(u->fragment, c.want.fragment) << c.text;
    EXPECT_EQ(u->hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->port(), c.port) << c.text;
  }
}

TEST(UrlTest, ParseUrlErrorsNameTheUrlAndTheProblem) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", "parse \"\": missing protocol scheme"},
      {"api.morix.example/x", "parse \"api.morix.example/x\": missing protocol scheme"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"1http://x", "parse \"1http://x\": missing protocol scheme"},
      {"http:x", "parse \"http:x\": missing host"},
      {"http://", "parse \"http://\": missing host"},
      {"http:///path", "parse \"http:///path\": missing host"},
      {"http://:80/", "parse \"http://:80/\": missing host"},
      {"http://u@/", "parse \"http://u@/\": missing host"},
      {"http://h/\x01", "parse \"http://h/\\x01\": invalid control character in URL"},
      {"http://h/a\nb", "parse \"http://h/a\\nb\": invalid control character in URL"},
      {"http://h/\x7f", "parse \"http://h/\\x7f\": invalid control character in URL"},
      {"http://h/a%2", "parse \"http://h/a%2\": invalid URL escape \"%2\""},
      {"http://h/a%g1", "parse \"http://h/a%g1\": invalid URL escape \"%g1\""},
      {"http://h/%", "parse \"http://h/%\": invalid URL escape \"%\""},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
      {"http://a:b:c/", "parse \"http://a:b:c/\": invalid port \":c\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://a<b/", "parse \"http://a<b/\": invalid character \"<\" in host name"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://u:pw@h:x/", "parse \"http://u:xxxxx@h:x/\": invalid port \":x\" after host"},
      // Found by fuzzing: a password holding "/", "?" or "#" written without
      // escapes ends the authority before its "@"; the error showed it.
      {"http://user:pa/ss@h/",
       "parse \"http://user:xxxxx@h/\": invalid URL (a \"/\", \"?\" or \"#\" in a password is written "
       "percent-encoded)"},
      {"https://user:s3cr#t@127.0.0.1:1/x",
       "parse \"https://user:xxxxx@127.0.0.1:1/x\": invalid URL (a \"/\", \"?\" or \"#\" in a password is written "
       "percent-encoded)"},
      {"http://u:p?w@h/\n", "parse \"http://u:xxxxx@h/\\n\": invalid control character in URL"},
  };
  for (const Case& c : cases) {
    Result<Url> u = ParseUrl(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(u.error().message, c.want);
  }
}

TEST(UrlTest, ResolveReferenceFollowsRfc3986) {
  // RFC 3986 section 5.4, with fragments dropped from the results.
  Result<Url> base = ParseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  struct Case {
    std::string ref, want;
  };
  const Case cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g#s", "http://a/b/c/g"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g"},
      {"https://other.example:8443/x/../y?z", "https://other.example:8443/y?z"},
      {"HTTPS://Other/x", "https://Other/x"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ResolveReference(*base, c.ref);
    ASSERT_TRUE(got.ok()) << c.ref << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.ref;
  }
  Result<Url> noPath = ParseUrl("http://a");
  ASSERT_TRUE(noPath.ok());
  EXPECT_EQ(*ResolveReference(*noPath, "g"), "http://a/g");

  Result<std::string> bad = ResolveReference(*base, "http://[oops/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "parse \"http://[oops/\": missing ']' in host");
  bad = ResolveReference(*base, "/a\r\nX-Evil: 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "parse \"/a\\r\\nX-Evil: 1\": invalid control character in URL");
}

TEST(UrlTest, RedactUrlHidesOnlyThePassword) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"https://user:pass@host/x", "https://user:xxxxx@host/x"},
      {"https://user:@host", "https://user:xxxxx@host"},
      {"http://a:b@c@host:8080/", "http://a:xxxxx@host:8080/"},
      {"https://u:p@h?x=a:b@c", "https://u:xxxxx@h?x=a:b@c"},
      {"https://user@host/x", "https://user@host/x"},
      {"https://host/p@th:x", "https://host/p@th:x"},
      {"https://host/x?u=a:b@c", "https://host/x?u=a:b@c"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUrl(c.text), c.want) << c.text;
}

TEST(UrlTest, PathSegmentEscapeKeepsExactlyTheSafeBytes) {
  const std::string keep =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~$&+:=@";
  for (int b = 0; b < 256; ++b) {
    std::string in(1, static_cast<char>(b));
    std::string want;
    if (keep.find(static_cast<char>(b)) != std::string::npos) {
      want = in;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      want = {'%', kHex[b >> 4], kHex[b & 15]};
    }
    EXPECT_EQ(PathSegmentEscape(in), want) << "byte " << b;
  }
  EXPECT_EQ(PathSegmentEscape("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(PathSegmentEscape("org-1?x#y%z;a,b{c}"), "org-1%3Fx%23y%25z%3Ba%2Cb%7Bc%7D");
  EXPECT_EQ(PathSegmentEscape("caf\xc3\xa9"), "caf%C3%A9");
  EXPECT_EQ(PathSegmentEscape(".."), "..");
  EXPECT_EQ(PathSegmentEscape(""), "");
}

TEST(UrlTest, FormEncode) {
  EXPECT_EQ(FormEncode({{"audience", " svc"},
                        {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                        {"subject_token", "a.b-c_d~e"}}),
            "audience=+svc&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&"
            "subject_token=a.b-c_d~e");
  EXPECT_EQ(FormEncode({{"a b&c", "d=e+f/g*h%"}}), "a+b%26c=d%3De%2Bf%2Fg%2Ah%25");
  EXPECT_EQ(FormEncode({{"k", "caf\xc3\xa9\n"}, {"", ""}}), "k=caf%C3%A9%0A&=");
  EXPECT_EQ(FormEncode({}), "");
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    std::string got = FormEncode({{"v", std::string(1, c)}}).substr(2);
    if (keep) {
      EXPECT_EQ(got, std::string(1, c));
    } else if (c == ' ') {
      EXPECT_EQ(got, "+");
    } else {
      EXPECT_EQ(got.size(), 3u) << "byte " << b;
      EXPECT_EQ(got[0], '%');
    }
  }
}

}  // namespace
}  // namespace zelk::platform
