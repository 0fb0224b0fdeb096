/*
 * Answers the token endpoint. ExchangeToken checks the media type, then splits the body with
 * parseForm, which percent-decodes each name and value through formDecode and hexValue. It then
 * checks the fields in a fixed order and returns at the first failure with an error document from
 * oauthError. Only after every check passes does it draw 32 random bytes and save the token's
 * digest with its audience and expiry in the caller's transaction, dropping expired tokens first.
 */
#include "gateway/token.h"

#include <map>
#include <optional>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "cli/internal/platform/crypto.h"
#include "cli/internal/platform/text.h"
#include "gateway/auth.h"

namespace zelk::gateway {

namespace {

// Every refusal starts here with status 400. The two server_error paths raise it to 500 afterwards
// and keep the no-store header. The description can quote form input, a repeated field's decoded
// name, which is why it goes through MessageText.
Answer oauthError(std::string_view code, std::string_view description) {
  boost::json::object o;
  o["error"] = code;
  o["error_description"] = MessageText(description);
  Answer a = JsonAnswer(400, boost::json::serialize(o));
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // An escape needs two more characters. For "ab%4" with i at 2, i + 2 is 4, which equals the
      // size, so the form is refused instead of read past its end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%4a", hi is 4 and lo is 10, giving byte 74. Digits of either case are taken, and the
      // byte may be any value, including one that is not UTF-8.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// application/x-www-form-urlencoded → fields; a repeated or undecodable
// field is an error (its name in *bad).
std::optional<std::map<std::string, std::string>> parseForm(std::string_view body, std::string* bad) {
  std::map<std::string, std::string> fields;
  size_t pos = 0;
  // The loop runs while pos <= size so that the piece after the last '&' is read; after it, pos
  // becomes size + 1. For "a=1&&b" the empty middle piece is skipped, and an empty body gives an
  // empty map.
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    std::string_view piece = body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? body.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto name = formDecode(piece.substr(0, eq));
    // A piece without '=' is a name with an empty value, so a bare "audience" is present but
    // empty.
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!name || !value) {
      *bad = "the form has a malformed percent-escape";
      return std::nullopt;
    }
    // Names are compared after decoding, so "a%62" and "ab" are the same name and count as a
    // repeat.
    if (!fields.emplace(*name, *value).second) {
      *bad = "the parameter " + *name + " is repeated";
      return std::nullopt;
    }
  }
  return fields;
}

}  // namespace

Answer ExchangeToken(const Request& r, const ExchangePolicy& policy, Transaction& tx, int64_t now) {
  const std::string* type = r.Header("Content-Type");
  // Only the part before any ';' is compared, trimmed and case-insensitively, so a charset
  // parameter passes. A missing header gives an empty type and is refused.
  std::string_view mediaType = type ? std::string_view(*type).substr(0, type->find(';')) : std::string_view();
  if (!EqualFold(platform::TrimSpace(mediaType), "application/x-www-form-urlencoded")) {
    return oauthError("invalid_request", "the request must be an application/x-www-form-urlencoded form");
  }
  std::string bad;
  auto form = parseForm(r.body, &bad);
  if (!form) return oauthError("invalid_request", bad);
  auto field = [&](const char* name) -> const std::string* {
    auto it = form->find(name);
    return it == form->end() ? nullptr : &it->second;
  };

  const std::string* grant = field("grant_type");
  if (!grant || grant->empty()) return oauthError("invalid_request", "grant_type is required");
  if (*grant != kGrantTokenExchange) {
    return oauthError("unsupported_grant_type", "the only grant type is " + std::string(kGrantTokenExchange));
  }
  const std::string* subject = field("subject_token");
  if (!subject || subject->empty()) return oauthError("invalid_request", "subject_token is required");
  const std::string* subjectType = field("subject_token_type");
  if (!subjectType || subjectType->empty()) return oauthError("invalid_request", "subject_token_type is required");
  if (*subjectType != kTypeJwt && *subjectType != kTypeIdToken) {
    return oauthError("invalid_request", "subject_token_type must be " + std::string(kTypeJwt) + " or " +
                                             std::string(kTypeIdToken));
  }
  const std::string* requested = field("requested_token_type");
  if (requested && !requested->empty() && *requested != kTypeAccessToken) {
    return oauthError("invalid_request", "the only requested_token_type is " + std::string(kTypeAccessToken));
  }
  if (field("actor_token") || field("actor_token_type")) {
    return oauthError("invalid_request", "delegation with an actor token is not supported");
  }
  const std::string* audience = field("audience");
  if (!audience || platform::IsBlank(*audience)) return oauthError("invalid_request", "audience is required");
  if (!policy.audiences.empty()) {
    bool known = false;
    for (const auto& a : policy.audiences) known = known || a == *audience;
    if (!known) return oauthError("invalid_target", "the audience is not served here");
  }
  bool trusted = policy.trustAnySubject;
  // The comparison sits before ||, so every trusted entry is compared even after a match.
  // trustAnySubject makes the result true whatever the comparisons give, but the subject must
  // still be non-empty.
  for (const auto& t : policy.trustedSubjects) trusted = ConstantTimeEqual(t, *subject) || trusted;
  if (!trusted) return oauthError("invalid_grant", "the subject token is not trusted");

  uint8_t random[32];
  if (!platform::RandomBytes(random, sizeof random)) {
    Answer a = oauthError("server_error", "no random source to make a token");
    a.status = 500;
    return a;
  }
  // The token is "zgw_" plus 64 hex digits, 68 characters. Only its digest reaches the store.
  std::string token = "zgw_" + platform::HexLower(random, sizeof random);
  auto digest = TokenDigest(token);
  if (!digest) {
    Answer a = oauthError("server_error", digest.error().message);
    a.status = 500;
    return a;
  }
  // The new token expires at now + lifetimeSeconds: with now 1000 and the default 3600, that is
  // 4600.
  tx.DropTokensExpiredBy(now);
  tx.SaveToken(*digest, *audience, now + policy.lifetimeSeconds);

  boost::json::object o;
  o["access_token"] = token;
  o["issued_token_type"] = kTypeAccessToken;
  o["token_type"] = "Bearer";
  o["expires_in"] = policy.lifetimeSeconds;
  Answer a = JsonAnswer(200, boost::json::serialize(o));
  a.headers.emplace_back("Cache-Control", "no-store");
  a.headers.emplace_back("Pragma", "no-cache");
  return a;
}

}  // namespace zelk::gateway
