// Fuzz target: the token endpoint, POST /oauth2/token (the RFC 8693 token
// exchange), through Gateway::Handle with a fresh in-memory store for each
// input: its form, its policy and its answers, and the token it issues.
//
// Input: byte 0 holds the options, the rest is the body, in which
// "@subject" stands for the trusted subject token.
//   bit 0     any subject token is trusted
//   bit 1     only the audiences "zelk" and "aud-2" are served
//   bits 2-3  Content-Type: the form's; the form's in other letter case
//             with a charset; none; the body's first line (the body is
//             then the rest)
//   bits 4-5  the lifetime of issued tokens: 1, 60, 3600 or 86400 seconds
//   bits 6-7  the method: POST, POST, GET, OPTIONS
//
// Properties:
// - the answer is the one a plain reading of the endpoint's rules gives:
//   the media type, a form whose fields are each given once and whose
//   escapes are whole, the grant type, the subject token and its type, the
//   requested type, no actor token, the audience and the policy, each
//   refusal with its OAuth error code, in that order (so a repeated field is
//   never accepted);
// - refusals are OAuth error documents that are not to be cached, 405 and
//   OPTIONS included (fuzz/gateway.h);
// - a token issued is a fresh "zgw_" token with the lifetime's expires_in,
//   not to be cached; the gateway keeps its digest, not the token, and
//   accepts it as a bearer token until, and only until, it expires;
// - the subject token never shows in an answer.
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/platform/json.h"
#include "cli/internal/platform/text.h"
#include "fuzz/check.h"
#include "fuzz/gateway.h"
#include "gateway/auth.h"
#include "gateway/gateway.h"
#include "gateway/store.h"
#include "gateway/token.h"

namespace {

using namespace zelk::gateway;
using namespace zelk::gateway::fuzzing;

constexpr int64_t kLifetimes[] = {1, 60, 3600, 86400};
constexpr const char* kMethods[] = {"POST", "POST", "GET", "OPTIONS"};
constexpr const char* kTypes[] = {"application/x-www-form-urlencoded",
                                  "Application/X-WWW-Form-Urlencoded; charset=utf-8", nullptr, nullptr};

// A form field's name or value with its escapes resolved; nullopt when an
// escape is not "%" and two hex digits.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    if (s.front() == '%') {
      unsigned v = 0;
      if (s.size() < 3 || !std::isxdigit(static_cast<unsigned char>(s[1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[2]))) {
        return std::nullopt;
      }
      std::from_chars(s.data() + 1, s.data() + 3, v, 16);
      out += static_cast<char>(v);
      s.remove_prefix(3);
    } else {
      out += s.front() == '+' ? ' ' : s.front();
      s.remove_prefix(1);
    }
  }
  return out;
}

// The OAuth error code the endpoint must answer with for this request, or
// "" when it must issue a token.
std::string expected(const Request& r, const ExchangePolicy& policy) {
  const std::string* type = r.Header("Content-Type");
  std::string_view media = type ? std::string_view(*type) : std::string_view();
  media = zelk::platform::TrimSpace(media.substr(0, media.find(';')));
  if (!EqualFold(media, "application/x-www-form-urlencoded")) return "invalid_request";

  std::map<std::string, std::string> form;
  std::string_view body = r.body;
  while (true) {
    const size_t amp = body.find('&');
    const std::string_view field = body.substr(0, amp);
    if (!field.empty()) {
      const size_t eq = field.find('=');
      auto name = unescape(field.substr(0, eq));
      auto value = unescape(eq == std::string_view::npos ? std::string_view() : field.substr(eq + 1));
      if (!name || !value) return "invalid_request";
      if (form.count(*name)) return "invalid_request";
      form[*name] = *value;
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  auto get = [&](const char* name) { return form.count(name) ? form[name] : std::string(); };
  if (get("grant_type").empty()) return "invalid_request";
  if (get("grant_type") != kGrantTokenExchange) return "unsupported_grant_type";
  if (get("subject_token").empty()) return "invalid_request";
  if (get("subject_token_type") != kTypeJwt && get("subject_token_type") != kTypeIdToken) return "invalid_request";
  if (!get("requested_token_type").empty() && get("requested_token_type") != kTypeAccessToken) {
    return "invalid_request";
  }
  if (form.count("actor_token") || form.count("actor_token_type")) return "invalid_request";
  if (zelk::platform::IsBlank(get("audience"))) return "invalid_request";
  if (!policy.audiences.empty()) {
    bool served = false;
    for (const auto& a : policy.audiences) served = served || a == get("audience");
    if (!served) return "invalid_target";
  }
  if (!policy.trustAnySubject && get("subject_token") != kSubject) return "invalid_grant";
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool typedSubject = Shows(rest, kSubject);

  int64_t now = kStart;
  Config config = FuzzConfig([&now] { return now; });
  config.exchange.trustAnySubject = options & 1;
  if (options & 2) config.exchange.audiences = {"zelk", "aud-2"};
  config.exchange.lifetimeSeconds = kLifetimes[(options >> 4) & 3];
  const ExchangePolicy policy = config.exchange;
  auto store = Store::Open("");
  FUZZ_CHECK(store.ok(), "no in-memory store");
  static const RouteTable* routes = new RouteTable(RouteTable::FromCatalog());
  Gateway gw(std::move(config), std::move(*store), *routes);

  Request r;
  r.method = kMethods[options >> 6];
  r.target = std::string(kTokenPath);
  r.headers.emplace_back("Host", "127.0.0.1:8080");
  const int typeChoice = (options >> 2) & 3;
  if (kTypes[typeChoice]) {
    r.headers.emplace_back("Content-Type", kTypes[typeChoice]);
  } else if (typeChoice == 3) {
    const size_t eol = rest.find('\n');
    r.headers.emplace_back("Content-Type", rest.substr(0, eol));
    rest = eol == std::string::npos ? std::string() : rest.substr(eol + 1);
  }
  for (size_t at; (at = rest.find("@subject")) != std::string::npos;) rest.replace(at, 8, kSubject);
  r.body = rest;

  Answer a = gw.Handle(r);
  Trace(r, a);
  CheckAnswer(r, a);
  // The subject token is never quoted (a field's name is, when repeated).
  std::string shown = a.body;
  for (const auto& [k, v] : a.headers) shown += "\n" + v;
  if (!typedSubject && Shows(shown, kSubject)) {
    FUZZ_CHECK(a.body.find("\"the parameter ") != std::string::npos, "an answer shows the subject token");
  }

  if (r.method != "POST") {
    FUZZ_CHECK(a.status == (r.method == "OPTIONS" ? 204 : 405), "a method other than POST was not refused");
    const std::string* allow = AnswerHeader(a, "Allow");
    FUZZ_CHECK(allow && *allow == "OPTIONS, POST", "the token endpoint's Allow is not OPTIONS, POST");
    return 0;
  }

  const std::string want = expected(r, policy);
  auto v = zelk::platform::ParseJson(a.body);
  if (!want.empty()) {
    FUZZ_CHECK(a.status == 400, "a refused exchange is not a 400");
    FUZZ_CHECK(JsonMember(*v, "error")->as_string() == want, "a refusal with another error code than its rule's");
    return 0;
  }
  FUZZ_CHECK(a.status == 200, "an exchange that follows every rule was refused");
  const auto* token = JsonMember(*v, "access_token");
  const auto* issuedType = JsonMember(*v, "issued_token_type");
  const auto* tokenType = JsonMember(*v, "token_type");
  const auto* expires = JsonMember(*v, "expires_in");
  FUZZ_CHECK(v->as_object().size() == 4 && token && token->is_string() && issuedType && issuedType->is_string() &&
                 tokenType && tokenType->is_string() && expires && expires->is_int64(),
             "a token answer not in its shape");
  const std::string issued(token->as_string());
  FUZZ_CHECK(issued.starts_with("zgw_") && issued.size() == 68, "an issued token not of its form");
  FUZZ_CHECK(issuedType->as_string() == kTypeAccessToken && tokenType->as_string() == "Bearer" &&
                 expires->as_int64() == policy.lifetimeSeconds,
             "a token answer with other types or lifetime");
  const std::string* cache = AnswerHeader(a, "Cache-Control");
  const std::string* pragma = AnswerHeader(a, "Pragma");
  FUZZ_CHECK(cache && *cache == "no-store" && pragma && *pragma == "no-cache", "a token answer may be cached");
  {
    Transaction tx(gw.store(), Transaction::Mode::kRead);
    FUZZ_CHECK(tx.TokenExpiry(digestOf(issued)) == now + policy.lifetimeSeconds, "the token's expiry is not kept");
    FUZZ_CHECK(!tx.TokenExpiry(issued), "the token itself is kept");
  }

  // Accepted as a bearer token until it expires, and no longer.
  Request use;
  use.method = "GET";
  use.target = "/identity/v1/contexts";
  use.headers = {{"Host", "127.0.0.1:8080"}, {"Authorization", "Bearer " + issued}};
  FUZZ_CHECK(gw.Handle(use).status == 200, "an issued token is not accepted");
  now += policy.lifetimeSeconds - 1;
  FUZZ_CHECK(gw.Handle(use).status == 200, "an issued token is refused before it expires");
  now += 1;
  Answer late = gw.Handle(use);
  FUZZ_CHECK(late.status == 401, "an expired token is accepted");
  FUZZ_CHECK(!Shows(late.body, issued), "a refusal shows the token");
  return 0;
}
