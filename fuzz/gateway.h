// What the gateway's fuzz targets share: the credentials they configure, a
// request written as text, signing with zelk's own client, and the checks
// every answer of the gateway must pass whatever was asked.
//
// A request as text (the targets' inputs):
//
//   METHOD TARGET
//   Name: value            (header lines, up to a blank line or the end)
//
//   body                   (everything after the blank line)
//
// Header values lose the blanks after the colon; a line without a colon is
// a header with an empty value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "cli/extension/signedclient/signedclient.h"
#include "cli/internal/platform/json.h"
#include "cli/internal/platform/text.h"
#include "fuzz/check.h"
#include "gateway/auth.h"
#include "gateway/gateway.h"
#include "pellomire/cli/extension/client/client.h"
#include "tarnel/cli/extension/client/client.h"
#include "tests/support/fake_env.h"
#include "tests/support/http_doubles.h"

namespace zelk::gateway::fuzzing {

// The secrets the gateway is started with; no answer may show one.
inline constexpr char kToken[] = "FUZZ-SECRET-token-5b1e";
inline constexpr char kAccessKey[] = "AKFUZZ0001";
inline constexpr char kSecret[] = "FUZZ-SECRET-key-c3a9";
inline constexpr char kSubject[] = "FUZZ-SECRET-subject-77d0";
// 2026-01-01T00:00:00Z
inline constexpr int64_t kStart = 1767225600;

// A config with the token, the access key and the trusted subject token,
// and the given clock. No scope service is set, so that signatures name
// each service's default.
inline Config FuzzConfig(Clock clock) {
  Config c;
  c.keys.tokens = {kToken};
  c.keys.accessKeys = {{kAccessKey, kSecret}};
  c.exchange.trustedSubjects = {kSubject};
  c.clock = std::move(clock);
  return c;
}

// The request a text describes (see above).
inline Request ParseRequest(std::string_view text) {
  Request r;
  auto line = [&]() {
    const size_t end = text.find('\n');
    std::string_view l = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return l;
  };
  std::string_view first = line();
  const size_t space = first.find(' ');
  r.method = std::string(first.substr(0, space));
  r.target = space == std::string_view::npos ? "/" : std::string(first.substr(space + 1));
  while (!text.empty()) {
    std::string_view l = line();
    if (l.empty()) break;
    const size_t colon = l.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    r.headers.emplace_back(std::string(l.substr(0, colon)), std::string(value));
  }
  r.body = std::string(text);
  return r;
}

// Sets (or replaces) a header of the request.
inline void SetHeader(Request& r, std::string_view name, std::string value) {
  for (auto& [k, v] : r.headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  r.headers.emplace_back(std::string(name), std::move(value));
}

// The first value of an answer's header, or nullptr.
inline const std::string* AnswerHeader(const Answer& a, std::string_view name) {
  for (const auto& [k, v] : a.headers) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

// Signs the request as zelk's client for these settings signs it, at the
// given time, with the given key: X-Zelk-Date, X-Zelk-Content-Sha256 and
// Authorization, for the host of its Host header (added when missing), or
// for the authority of a target in absolute form (as a client sends it
// through a proxy). False, and the request unchanged, when the client could
// not send this target (it does not parse as part of a URL).
inline bool Sign(Request& r, const signedclient::Settings& settings, int64_t at, std::string_view keyId = kAccessKey,
                 std::string_view secret = kSecret) {
  const std::string* host = r.Header("Host");
  const std::string hostText = host ? *host : "127.0.0.1:8080";
  const std::string authority(r.TargetAuthority());
  platform::HttpRequest req;
  if (req.SetUrl(authority.empty() ? "http://" + hostText + r.target : r.target) || !req.parsedUrl ||
      req.parsedUrl->host != (authority.empty() ? hostText : authority) || !req.parsedUrl->fragment.empty() ||
      r.target.find('#') != std::string::npos) {
    return false;
  }
  req.method = r.method;
  zelk::testing::FakeEnv env;  // its clock is the signing time; nothing is sent
  env.now = platform::Timestamp{at, 0, 0};
  zelk::testing::RecordingHttp unused;
  signedclient::Client c(unused, env);
  c.Kind = std::string(signedclient::kServiceUser);
  c.AccessKeyID = std::string(keyId);
  c.SecretAccessKey = std::string(secret);
  c.Config = &settings;
  FUZZ_CHECK(!c.signZELKHMAC(req, *req.parsedUrl, r.body), "zelk's client cannot sign");
  if (!host) r.headers.emplace_back("Host", hostText);
  for (const auto& h : req.headers) SetHeader(r, h.name, h.value);
  return true;
}

// The statuses Gateway::Handle answers with (the listener adds its own).
inline bool DocumentedStatus(int status) {
  for (int s : {200, 201, 204, 400, 401, 403, 404, 405, 409, 415}) {
    if (status == s) return true;
  }
  return false;
}

// The error codes of the REST error shape that a status may carry.
inline bool CodeOfStatus(int status, std::string_view code) {
  switch (status) {
    case 404:
      return code == "unknown_route" || code == "not_found";
    case 400:
      return code == "bad_request";
    case 401:
      return code == "unauthorized";
    case 403:
      return code == "forbidden";
    case 405:
      return code == "method_not_allowed";
    case 409:
      return code == "conflict";
    case 415:
      return code == "unsupported_media_type";
  }
  return false;
}

// The items of a comma-separated header value (Allow), without blanks.
inline std::vector<std::string> ListItems(std::string_view list) {
  std::vector<std::string> items;
  for (size_t pos = 0; pos <= list.size();) {
    const size_t comma = std::min(list.find(',', pos), list.size());
    items.emplace_back(platform::TrimSpace(list.substr(pos, comma - pos)));
    pos = comma + 1;
  }
  return items;
}

// Whether a comma-separated header value (Allow) names the method.
inline bool ListNames(std::string_view list, std::string_view method) {
  const std::vector<std::string> items = ListItems(list);
  return std::find(items.begin(), items.end(), method) != items.end();
}

// The digest the gateway keeps of a token; the crypto library is linked
// in, so a failure is the target's own fault.
inline std::string digestOf(std::string_view token) {
  auto digest = TokenDigest(token);
  FUZZ_CHECK(digest.ok(), "no digest of a token");
  return *digest;
}

// A member of an object value, or nullptr.
inline const boost::json::value* JsonMember(const boost::json::value& v, std::string_view name) {
  return v.is_object() ? v.as_object().if_contains(name) : nullptr;
}

// What every answer to r must be, whatever r was: a documented status; a
// JSON body in UTF-8 exactly when Content-Type says application/json; no
// body with 204; header values that a listener can write (no CR, LF or
// NUL); an error as {"error": {"code", "message"}} with the code of its
// status, or at the token endpoint as an OAuth 2.0 error document that is
// not to be cached; a 401 with its challenge; a 405 with an Allow that
// leaves the method out and names OPTIONS; a success with a body an object;
// a 201 with the Location of what it made.
inline void CheckAnswer(const Request& r, const Answer& a) {
  FUZZ_CHECK(DocumentedStatus(a.status), "a status the gateway does not document (500: its storage failed)");
  for (const auto& [k, v] : a.headers) {
    FUZZ_CHECK(k.find_first_of("\r\n:", 0, 3) == std::string::npos && !k.empty(), "a header name cannot be written");
    FUZZ_CHECK(v.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
               "a header value holds CR, LF or NUL");
  }
  const std::string* type = AnswerHeader(a, "Content-Type");
  if (a.body.empty()) {
    FUZZ_CHECK(!type, "a Content-Type without a body");
  } else {
    FUZZ_CHECK(type && *type == "application/json", "a body that is not said to be JSON");
    FUZZ_CHECK(platform::IsValidUTF8(a.body), "an answer that is not UTF-8");
  }
  if (a.status == 204) FUZZ_CHECK(a.body.empty(), "a 204 with a body");
  auto parsed = a.body.empty() ? platform::Result<boost::json::value>(boost::json::value())
                               : platform::ParseJson(a.body);
  FUZZ_CHECK(parsed.ok(), "an answer that is not JSON");
  const boost::json::value& v = *parsed;
  const bool tokenPath = r.RawPath() == kTokenPath;

  if (a.status >= 400) {
    FUZZ_CHECK(v.is_object(), "an error that is not an object");
    if (tokenPath) {
      const auto* error = JsonMember(v, "error");
      const auto* description = JsonMember(v, "error_description");
      FUZZ_CHECK(v.as_object().size() == 2 && error && error->is_string() && description && description->is_string(),
                 "a refusal at the token endpoint not in the OAuth shape");
      const std::string_view code = error->as_string();
      FUZZ_CHECK(code == "invalid_request" || code == "unsupported_grant_type" || code == "invalid_target" ||
                     code == "invalid_grant",
                 "an OAuth error code the endpoint does not document");
      const std::string* cache = AnswerHeader(a, "Cache-Control");
      FUZZ_CHECK(cache && *cache == "no-store", "a refusal at the token endpoint may be cached");
    } else {
      const auto* error = JsonMember(v, "error");
      FUZZ_CHECK(v.as_object().size() == 1 && error && error->is_object() && error->as_object().size() == 2,
                 "an error not in the one error shape");
      const auto* code = JsonMember(*error, "code");
      const auto* message = JsonMember(*error, "message");
      FUZZ_CHECK(code && code->is_string() && message && message->is_string() && !message->as_string().empty(),
                 "an error without its code and message");
      FUZZ_CHECK(CodeOfStatus(a.status, code->as_string()), "an error code that is not its status's");
      if (a.status == 401) FUZZ_CHECK(AnswerHeader(a, "WWW-Authenticate"), "a 401 without its challenge");
    }
    if (a.status == 405) {
      const std::string* allow = AnswerHeader(a, "Allow");
      FUZZ_CHECK(allow && ListNames(*allow, "OPTIONS"), "a 405 without Allow, or Allow without OPTIONS");
      FUZZ_CHECK(!ListNames(*allow, r.method), "a 405 whose Allow names the method refused");
    }
    return;
  }
  if (!a.body.empty()) FUZZ_CHECK(v.is_object(), "a success whose body is not an object");
  if (a.status == 201) {
    const std::string* location = AnswerHeader(a, "Location");
    FUZZ_CHECK(location && location->starts_with('/'), "a 201 without the Location of what it made");
  }
  if (r.method == "OPTIONS" && a.status == 204) {
    const std::string* allow = AnswerHeader(a, "Allow");
    FUZZ_CHECK(allow && ListNames(*allow, "OPTIONS"), "OPTIONS without Allow");
  }
}

// With ZELK_FUZZ_TRACE set in the environment, each request and the
// beginning of its answer (or of what became of it) on the error stream:
// what an input reaches.
inline void Trace(const Request& r, int status, std::string_view what) {
  static const bool on = std::getenv("ZELK_FUZZ_TRACE") != nullptr;
  if (on) {
    std::fprintf(stderr, "%s %s -> %d %.*s\n", r.method.c_str(), r.target.c_str(), status,
                 static_cast<int>(std::min<size_t>(what.size(), 200)), what.data());
  }
}
inline void Trace(const Request& r, const Answer& a) { Trace(r, a.status, a.body); }

// Whether text holds secret (a secret the input itself holds is no longer
// one: a client may store it in a record, and its answers echo records).
inline bool Shows(std::string_view text, std::string_view secret) {
  return !secret.empty() && text.find(secret) != std::string_view::npos;
}

}  // namespace zelk::gateway::fuzzing
