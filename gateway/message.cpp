/*
 * Implements the request and answer helpers. Request's accessors split the raw target into
 * authority, path and query without decoding anything. Every error answer comes from Failure or
 * Refusal: each maps a Fault to its status and code, and passes the message through MessageText
 * before it goes into JSON. JsonAnswer is the one place the Content-Type header is attached.
 */
#include "gateway/message.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/timestamp.h"

namespace zelk::gateway {

int64_t SystemClock() { return platform::DefaultEnv().Now().unixSeconds; }

// Valid input is copied as is. Otherwise each rune is decoded and re-encoded, so valid sequences
// keep their bytes and the rest become what DecodeRune yields. width starts at 1, which is the
// step taken if the decoder leaves it unchanged.
std::string MessageText(std::string_view s) {
  if (platform::IsValidUTF8(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    platform::AppendRune(out, platform::DecodeRune(s.substr(i), &width));
    i += width;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return platform::EqualFoldAscii(a, b); }

// A linear scan in the order the headers arrived, so for a repeated header only the first value is
// seen. Names compare without letter case; values are returned as sent.
const std::string* Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

namespace {

// "http://" or "https://" at the start of an absolute-form target: the
// length of that prefix, else 0.
size_t schemeLength(std::string_view t) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() >= scheme.size() && EqualFold(t.substr(0, scheme.size()), scheme)) return scheme.size();
  }
  return 0;
}

}  // namespace

std::string_view Request::TargetAuthority() const {
  std::string_view t = target;
  size_t from = schemeLength(t);
  if (from == 0) return {};
  t.remove_prefix(from);
  return t.substr(0, t.find_first_of("/?"));
}

std::string_view Request::RawPath() const {
  std::string_view t = target;
  if (size_t from = schemeLength(t)) {
    t.remove_prefix(from + TargetAuthority().size());
    if (t.empty() || t[0] == '?') return "/";
  }
  return t.substr(0, t.find('?'));
}

std::string_view Request::RawQuery() const {
  std::string_view t = target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

int FaultStatus(Fault f) {
  switch (f) {
    case Fault::kUnknownRoute:
    case Fault::kNotFound:
      return 404;
    case Fault::kMethodNotAllowed:
      return 405;
    case Fault::kBadRequest:
      return 400;
    case Fault::kUnauthorized:
      return 401;
    case Fault::kForbidden:
      return 403;
    case Fault::kRequestTimeout:
      return 408;
    case Fault::kConflict:
      return 409;
    case Fault::kPayloadTooLarge:
      return 413;
    case Fault::kUriTooLong:
      return 414;
    case Fault::kUnsupportedMedia:
      return 415;
    case Fault::kHeadersTooLarge:
      return 431;
    case Fault::kInternal:
      return 500;
    case Fault::kNotImplemented:
      return 501;
    case Fault::kUnavailable:
      return 503;
  }
  // Every enumerator returns inside the switch, so this is reached only by a value outside the
  // enumeration, such as one cast from an integer.
  return 500;
}

std::string_view FaultCode(Fault f) {
  switch (f) {
    case Fault::kUnknownRoute:
      return "unknown_route";
    case Fault::kMethodNotAllowed:
      return "method_not_allowed";
    case Fault::kNotFound:
      return "not_found";
    case Fault::kBadRequest:
      return "bad_request";
    case Fault::kUnauthorized:
      return "unauthorized";
    case Fault::kForbidden:
      return "forbidden";
    case Fault::kRequestTimeout:
      return "request_timeout";
    case Fault::kConflict:
      return "conflict";
    case Fault::kPayloadTooLarge:
      return "payload_too_large";
    case Fault::kUriTooLong:
      return "uri_too_long";
    case Fault::kUnsupportedMedia:
      return "unsupported_media_type";
    case Fault::kHeadersTooLarge:
      return "headers_too_large";
    case Fault::kInternal:
      return "internal_error";
    case Fault::kNotImplemented:
      return "not_implemented";
    case Fault::kUnavailable:
      return "unavailable";
  }
  return "internal_error";
}

Answer Failure(Fault f, std::string_view message) {
  boost::json::object error;
  error["code"] = FaultCode(f);
  error["message"] = MessageText(message);
  boost::json::object doc;
  doc["error"] = std::move(error);
  return JsonAnswer(FaultStatus(f), boost::json::serialize(doc));
}

Answer Refusal(std::string_view rawPath, Fault f, std::string_view message) {
  // Compared exactly with the raw path: escapes kept, query cut off. The token endpoint's document
  // has no code member, so the fault only picks the status and the error: server_error for
  // kInternal, invalid_request for all others.
  if (rawPath != kTokenPath) return Failure(f, message);
  boost::json::object o;
  o["error"] = f == Fault::kInternal ? "server_error" : "invalid_request";
  o["error_description"] = MessageText(message);
  Answer a = JsonAnswer(FaultStatus(f), boost::json::serialize(o));
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

Answer JsonAnswer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

}  // namespace zelk::gateway
