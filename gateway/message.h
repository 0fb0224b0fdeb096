// One request as the gateway receives it and one answer as it gives it,
// independent of the HTTP server that carries them; and the one shape of
// every error answer: {"error": {"code": "...", "message": "..."}}.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::gateway {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The token endpoint's path (see token.h).
inline constexpr std::string_view kTokenPath = "/oauth2/token";

// The gateway's clock: the current time in Unix seconds.
using Clock = std::function<int64_t()>;
int64_t SystemClock();

struct Request {
  std::string method;
  std::string target;  // the request target as sent: the path with its escapes, then "?" and the query
  Headers headers;     // names as sent
  std::string body;

  // The first value of the header with this name (any letter case), or nullptr.
  const std::string* Header(std::string_view name) const;
  // The target's path up to "?", escapes kept. A target in absolute form
  // ("http://host:port/path?query", as a client sends it through a proxy)
  // has its path taken from after the authority ("/" when it has none).
  std::string_view RawPath() const;
  // The target after "?", as sent; empty when there is none.
  std::string_view RawQuery() const;
  // The authority of a target in absolute form ("host:port"), which stands
  // for the Host header (RFC 9112, section 3.2.2); empty for a target in
  // origin form.
  std::string_view TargetAuthority() const;
};

struct Answer {
  int status = 200;
  std::string body;  // empty: no body
  Headers headers;   // Content-Type is among them when there is a body
};

// What went wrong, each with its status and its code in the error answer.
enum class Fault {
  kUnknownRoute,      // 404 unknown_route: no operation has this path
  kMethodNotAllowed,  // 405 method_not_allowed: the path exists, not with this method
  kNotFound,          // 404 not_found: the record does not exist
  kBadRequest,        // 400 bad_request: a malformed body, path or header
  kUnauthorized,      // 401 unauthorized: no usable credentials
  kForbidden,         // 403 forbidden: credentials presented but refused
  kRequestTimeout,    // 408 request_timeout: the request did not arrive in the time allowed
  kConflict,          // 409 conflict: the record exists, or an idempotency key was reused
  kPayloadTooLarge,   // 413 payload_too_large: the body is over the limit
  kUriTooLong,        // 414 uri_too_long: the request line is over the limit
  kUnsupportedMedia,  // 415 unsupported_media_type: a body in a media type or encoding not served
  kHeadersTooLarge,   // 431 headers_too_large: a header line, or the whole head, is over the limit
  kInternal,          // 500 internal_error: the gateway's own storage failed
  kNotImplemented,    // 501 not_implemented: a method the gateway does not know
  kUnavailable,       // 503 unavailable: the gateway holds too much at once; retry later
};

int FaultStatus(Fault f);
std::string_view FaultCode(Fault f);

// A message as an answer may hold it: it may quote what a client sent (a
// path, a key, a form field's name), and an answer is JSON, whose text is
// UTF-8. Each byte that is not stands as U+FFFD.
std::string MessageText(std::string_view s);

// {"error": {"code": ..., "message": ...}} with the fault's status.
Answer Failure(Fault f, std::string_view message);

// A refusal of a request to rawPath, in the shape its client reads: at the
// token endpoint an OAuth 2.0 error document ({"error": "invalid_request",
// "error_description": message}, with the fault's status and Cache-Control:
// no-store), elsewhere Failure(f, message).
Answer Refusal(std::string_view rawPath, Fault f, std::string_view message);

// An answer with a JSON body.
Answer JsonAnswer(int status, std::string body);

// ASCII letter-case-insensitive equality, for header names.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace zelk::gateway
