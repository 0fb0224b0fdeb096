// URL pieces the program needs: parsing a request URL, escaping a path
// segment and encoding a form.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/platform/error.h"

namespace zelk::platform {

struct Url {
  std::string scheme;    // lower case, e.g. "https"
  std::string userinfo;  // as written, without the "@"
  std::string host;      // host name with ":port" when one is written
  std::string rawPath;   // as written (escapes kept); may be empty
  std::string path;      // rawPath with percent-escapes resolved
  std::string rawQuery;  // after "?", as written, without the "?"
  std::string fragment;  // after "#", as written

  // The host without the port and without the brackets of an IPv6 literal,
  // in lower case.
  std::string hostname() const;
  // The port as written, or "" when none is written.
  std::string port() const;
};

// Parses an absolute URL; the error names the text and what is wrong.
Result<Url> ParseUrl(std::string_view text);

// The absolute URL that ref (a URL or a relative reference, e.g. a redirect's
// Location) names when read against base (RFC 3986 section 5.2); dot
// segments are removed and a fragment is dropped. The error names ref.
Result<std::string> ResolveReference(const Url& base, std::string_view ref);

// Whether a request target carries the byte as it is written: printable
// ASCII other than the blank and " < > \ ^ ` { | }. The HTTP client sends
// every other byte of a path or query as %XX.
bool SentAsWritten(char c);

// base without its trailing slashes, followed by path ("/v1/x").
std::string JoinUrl(std::string_view base, std::string_view path);

// The request target of an origin-form request line: the path ("/" when
// empty) and, when there is one, "?" and the query, each byte that
// SentAsWritten refuses written as %XX.
std::string RequestTarget(const Url& u);

// The URL for messages: a password in the user-info shown as "xxxxx".
std::string RedactUrl(std::string_view text);

// Escapes one path segment: letters, digits and - . _ ~ $ & + : = @ stay,
// every other byte becomes %XX (upper-case hexadecimal).
std::string PathSegmentEscape(std::string_view s);

// application/x-www-form-urlencoded: fields in the order given, name=value
// joined with "&"; a space becomes "+", letters, digits and - _ . ~ stay,
// every other byte becomes %XX.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace zelk::platform
