/*
 * Decides whether a gateway request is authenticated, either by a bearer token or by a
 * ZELK-HMAC-SHA256 signature recomputed with zelk's own signing-client functions. Authenticator is
 * built once from the start-up keys, the route table and ScopeServices, and keeps token digests,
 * access-key secrets and the distinct signing clients. Check passes one route's signer, or none,
 * and CheckAny passes all of them to check. check reads the Authorization scheme and hands the
 * request to bearer or signature, each of which returns an AuthOutcome built by refuse or accept.
 * Tokens not given at start are looked up in the caller's Transaction, and the injected clock
 * judges token expiry and signature age.
 */
#include "gateway/auth.h"

#include <algorithm>
#include <cstdlib>

#include "cli/extension/signedclient/signedclient.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/timestamp.h"
#include "cli/internal/platform/url.h"

namespace zelk::gateway {

namespace {

using platform::TrimSpace;

// Builds a failed outcome: ok stays false and principal stays empty, so callers read only fault
// and reason.
AuthOutcome refuse(Fault f, std::string reason) {
  AuthOutcome o;
  o.fault = f;
  o.reason = std::move(reason);
  return o;
}

// Builds a successful outcome: fault keeps its default and reason stays empty.
AuthOutcome accept(std::string principal) {
  AuthOutcome o;
  o.ok = true;
  o.principal = std::move(principal);
  return o;
}

// Renders Unix seconds in the signing format through the signing client, so the clock-skew refusal
// shows the gateway's time the way a client writes X-Zelk-Date.
std::string formatTime(int64_t unix) {
  platform::Timestamp t;
  t.unixSeconds = unix;
  return signedclient::formatSigningTime(t).timestamp;
}

// "Credential=..., SignedHeaders=..., Signature=..." → its three values.
struct SignatureParams {
  std::string credential, signedHeaders, signature;
};

// Splits on commas, trims each part and cuts it at its first '=', so a value may itself contain
// '='. Empty parts are skipped, so a trailing comma or ", ," passes. An unknown name, a repeated
// name or a part without '=' fails, and all three names are required. Names are matched
// case-sensitively. On failure, why receives the reason and nullopt is returned.
std::optional<SignatureParams> parseParams(std::string_view s, std::string* why) {
  SignatureParams p;
  bool haveCredential = false, haveHeaders = false, haveSignature = false;
  size_t pos = 0;
  // After the last part, pos is set one past the end, which ends the loop. The <= lets an empty
  // input, or one ending in ',', still yield its final empty part, which is then skipped.
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    std::string_view part = TrimSpace(s.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? s.size() + 1 : comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      *why = "a parameter without a value";
      return std::nullopt;
    }
    std::string_view name = part.substr(0, eq), value = part.substr(eq + 1);
    // have and into point at the flag and the field of the matched name, so one duplicate check
    // and one store serve all three parameters.
    bool* have = nullptr;
    std::string* into = nullptr;
    if (name == "Credential") {
      have = &haveCredential, into = &p.credential;
    } else if (name == "SignedHeaders") {
      have = &haveHeaders, into = &p.signedHeaders;
    } else if (name == "Signature") {
      have = &haveSignature, into = &p.signature;
    } else {
      *why = "an unknown parameter";
      return std::nullopt;
    }
    if (*have) {
      *why = "a repeated parameter";
      return std::nullopt;
    }
    *have = true;
    *into = std::string(value);
  }
  if (!haveCredential || !haveHeaders || !haveSignature) {
    *why = "Credential, SignedHeaders and Signature are all required";
    return std::nullopt;
  }
  return p;
}

}  // namespace

// Lengths are compared first, so only a length difference returns early. For equal lengths, every
// byte pair is XORed into diff with no early exit: "abc" against "abd" still visits all three
// bytes.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

platform::Result<std::string> TokenDigest(std::string_view token) { return signedclient::sha256Hex(token); }

// Needs exactly 16 characters, with 'T' at index 8 and 'Z' at index 15. num returns -1 on any
// non-digit, and each field's lower bound rejects that -1. Ranges are checked per field: the day
// may be up to 31 whatever the month, and the second up to 60. Example: "20240229T235958Z" gives
// 19782 days from DaysFromCivil, times 86400, plus 23*3600 + 59*60 + 58, which is 1709251198.
std::optional<int64_t> ParseSigningTime(std::string_view ts) {
  if (ts.size() != 16 || ts[8] != 'T' || ts[15] != 'Z') return std::nullopt;
  auto num = [&](size_t from, size_t n) -> int64_t {
    int64_t v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (ts[i] < '0' || ts[i] > '9') return -1;
      v = v * 10 + (ts[i] - '0');
    }
    return v;
  };
  int64_t y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) {
    return std::nullopt;
  }
  return platform::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

// Only routes with a signing client are read. An empty variable is not stored, so Of falls back to
// that client's default service. A client used by several routes is set again with the same value.
ScopeServices ScopeServices::Read(const platform::Env& env, const RouteTable& routes) {
  ScopeServices out;
  for (const Route& r : routes.routes()) {
    if (!r.signing) continue;
    std::string v = env.Value(r.signing->ScopeEnv);
    if (!v.empty()) out.Set(r.signing->ScopeEnv, std::move(v));  // exactly as set, as the client takes it
  }
  return out;
}

void ScopeServices::Set(std::string_view variable, std::string service) {
  byVariable_[std::string(variable)] = std::move(service);
}

// Looks up by the client's scope variable name, so clients sharing a variable also share a
// service.
std::string ScopeServices::Of(const signedclient::Settings& s) const {
  auto it = byVariable_.find(s.ScopeEnv);
  return it != byVariable_.end() ? it->second : std::string(s.DefaultService);
}

// A signed route offers both schemes, since a bearer token works there too; every other route
// offers Bearer only.
std::string Challenge(const Route& route) {
  if (route.signing) return ChallengeAny();
  return "Bearer realm=\"zelk-gateway\"";
}

std::string ChallengeAny() { return "ZELK-HMAC-SHA256 realm=\"zelk-gateway\", Bearer realm=\"zelk-gateway\""; }

// A later access key with the same id replaces the earlier secret. signers_ keeps each distinct
// client pointer once, in the order the routes first name it, and that order fixes the order of
// services in the "the services sign as" refusal.
Authenticator::Authenticator(const Keys& keys, const RouteTable& routes, Clock clock, ScopeServices scopes)
    : scopes_(std::move(scopes)), clock_(std::move(clock)) {
  // A token whose digest cannot be made is never accepted.
  for (const auto& t : keys.tokens) {
    if (auto digest = TokenDigest(t)) tokenDigests_.insert(*digest);
  }
  for (const auto& [id, secret] : keys.accessKeys) secrets_[id] = secret;
  for (const Route& r : routes.routes()) {
    if (r.signing && std::find(signers_.begin(), signers_.end(), r.signing) == signers_.end()) {
      signers_.push_back(r.signing);
    }
  }
}

// A route without a signing client yields an empty list, which makes check accept bearer tokens
// only.
AuthOutcome Authenticator::Check(const Request& r, const Route& route, Transaction& tx) const {
  return check(r, route.signing ? Signers{route.signing} : Signers{}, tx);
}

AuthOutcome Authenticator::CheckAny(const Request& r, Transaction& tx) const { return check(r, signers_, tx); }

// The scheme is the text before the first space of the trimmed header, compared with EqualFold;
// everything after that space goes to the scheme's handler. Whether any signers were passed
// decides both which schemes are allowed and the wording of each 401.
AuthOutcome Authenticator::check(const Request& r, const Signers& signers, Transaction& tx) const {
  bool signs = !signers.empty();
  const std::string* header = r.Header("Authorization");
  if (!header || TrimSpace(*header).empty()) {
    return refuse(Fault::kUnauthorized, signs
                                            ? "no credentials: sign the request with ZELK-HMAC-SHA256 or send a bearer token"
                                            : "no credentials: send a bearer token");
  }
  std::string_view value = TrimSpace(*header);
  size_t space = value.find(' ');
  std::string_view scheme = value.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
  if (EqualFold(scheme, "Bearer")) {
    // Trimming turns "Bearer " into "Bearer" with no space, so rest is empty and this refusal
    // applies.
    if (rest.empty()) return refuse(Fault::kUnauthorized, "the bearer token is empty");
    return bearer(rest, tx);
  }
  if (EqualFold(scheme, signedclient::kAlgorithm)) {
    // A signature sent to a bearer-only route is refused as a 401 before its parameters are
    // parsed.
    if (!signs) return refuse(Fault::kUnauthorized, "the identity service accepts bearer tokens only");
    return signature(r, rest, signers);
  }
  return refuse(Fault::kUnauthorized, signs ? "unsupported authorization scheme: use ZELK-HMAC-SHA256 or Bearer"
                                            : "unsupported authorization scheme: use Bearer");
}

// Tokens given at start are matched by digest and never expire. Any other token needs an expiry in
// the transaction that is later than the clock, so an expiry equal to now is already refused. The
// principal carries the digest's first 16 hex characters, never the token itself.
AuthOutcome Authenticator::bearer(std::string_view token, Transaction& tx) const {
  auto hashed = TokenDigest(token);
  if (!hashed) return refuse(Fault::kInternal, hashed.error().message);
  const std::string& digest = *hashed;
  std::string principal = "token:" + digest.substr(0, 16);
  if (tokenDigests_.count(digest)) return accept(principal);
  auto expires = tx.TokenExpiry(digest);
  if (!expires) return refuse(Fault::kUnauthorized, "unknown bearer token");
  if (*expires <= clock_()) return refuse(Fault::kUnauthorized, "the bearer token has expired");
  return accept(principal);
}

// Each refusal returns at once, so only the first failing check is reported. The order is:
// parameters, credential shape, terminator and SignedHeaders, key, date header, clock window,
// scope service, body digest, host and path, and finally the HMAC.
AuthOutcome Authenticator::signature(const Request& r, std::string_view params, const Signers& signers) const {
  std::string why;
  auto p = parseParams(params, &why);
  if (!p) return refuse(Fault::kUnauthorized, "malformed ZELK-HMAC-SHA256 authorization: " + why);

  // Credential = <access key id>/<date>/<region>/<service>/zelk4_request
  std::string_view cred = p->credential;
  std::string_view scope[4];
  // Peels four parts from the right, so whatever is left is the key id, slashes included. Example:
  // "AK/20240229/eu-west-3/tarnel/zelk4_request" gives scope {20240229, eu-west-3, tarnel,
  // zelk4_request} and keyId "AK", while "AK/x" runs out of slashes on the second pass.
  for (int i = 3; i >= 0; --i) {
    size_t slash = cred.rfind('/');
    if (slash == std::string_view::npos) {
      return refuse(Fault::kUnauthorized,
                    "malformed ZELK-HMAC-SHA256 authorization: Credential must be "
                    "<access key id>/<date>/<region>/<service>/zelk4_request");
    }
    scope[i] = cred.substr(slash + 1);
    cred = cred.substr(0, slash);
  }
  std::string_view keyId = cred, date = scope[0], region = scope[1], service = scope[2], terminator = scope[3];
  if (keyId.empty() || date.empty() || region.empty() || service.empty()) {
    return refuse(Fault::kUnauthorized, "malformed ZELK-HMAC-SHA256 authorization: an empty part in Credential");
  }
  // A wrong terminator or wrong SignedHeaders is a 403: the header parsed but does not hold.
  if (terminator != signedclient::kScopeTerminator) {
    return refuse(Fault::kForbidden, "the credential scope must end in zelk4_request");
  }
  if (p->signedHeaders != signedclient::kSignedHeaders) {
    return refuse(Fault::kForbidden, "SignedHeaders must be " + std::string(signedclient::kSignedHeaders));
  }
  // The string_view key is looked up directly, which the std::less<> comparator of secrets_
  // allows.
  auto secret = secrets_.find(keyId);
  if (secret == secrets_.end()) return refuse(Fault::kForbidden, "unknown access key " + std::string(keyId));

  const std::string* dateHeader = r.Header("X-Zelk-Date");
  if (!dateHeader) return refuse(Fault::kUnauthorized, "a signed request needs X-Zelk-Date");
  auto signedAt = ParseSigningTime(*dateHeader);
  if (!signedAt) return refuse(Fault::kUnauthorized, "X-Zelk-Date must be YYYYMMDDTHHMMSSZ");
  // The scope date must equal the first eight characters, which are the YYYYMMDD of the header
  // already validated above.
  if (date != std::string_view(*dateHeader).substr(0, 8)) {
    return refuse(Fault::kForbidden, "the credential scope's date is not the date of X-Zelk-Date");
  }
  int64_t now = clock_();
  // The window is inclusive on both sides. With now = 1000, signing times from 700 through 1300
  // pass and 1301 is refused.
  if (*signedAt > now + kClockSkewSeconds || *signedAt < now - kClockSkewSeconds) {
    return refuse(Fault::kForbidden, "X-Zelk-Date " + *dateHeader + " is more than 5 minutes from the gateway's time " +
                                         formatTime(now));
  }
  // One of the signing clients must sign as the service the scope names.
  bool named = false;
  std::string expected;
  // Every signer is visited even after a match, so expected lists every service, joined with " or
  // " in signer order, for the refusal.
  for (const signedclient::Settings* s : signers) {
    std::string name = scopes_.Of(*s);
    named = named || name == service;
    expected += (expected.empty() ? "" : " or ") + name;
  }
  if (!named) {
    return refuse(Fault::kForbidden, "the credential scope names the service " + std::string(service) +
                                         (signers.size() == 1 ? "; this service signs as " : "; the services sign as ") +
                                         expected);
  }
  const std::string* payloadHeader = r.Header("X-Zelk-Content-Sha256");
  if (!payloadHeader) return refuse(Fault::kUnauthorized, "a signed request needs X-Zelk-Content-Sha256");
  // The header must equal the lower-case hex digest of the body byte for byte, so an upper-case
  // digest is refused. The computed value then enters the canonical request.
  auto hashed = signedclient::sha256Hex(r.body);
  if (!hashed) return refuse(Fault::kInternal, hashed.error().message);
  const std::string& payload = *hashed;
  if (!ConstantTimeEqual(*payloadHeader, payload)) {
    return refuse(Fault::kForbidden, "X-Zelk-Content-Sha256 does not match the body");
  }
  // The host the client signed: the authority of a target in absolute form
  // (a request through a proxy), else the Host header.
  const std::string* hostHeader = r.Header("Host");
  std::string targetAuthority(r.TargetAuthority());
  // An absolute-form target wins even when a Host header is also present.
  const std::string* host = targetAuthority.empty() ? hostHeader : &targetAuthority;
  if (!host) return refuse(Fault::kUnauthorized, "a signed request needs a Host header");
  // A fixed placeholder origin lets ParseUrl read the raw origin-form path; an empty parsed path
  // is signed as "/".
  auto url = platform::ParseUrl("http://gateway.invalid" + std::string(r.RawPath()));
  if (!url) return refuse(Fault::kUnauthorized, "the request path cannot be read");
  std::string path = url->path.empty() ? "/" : url->path;

  auto key = signedclient::deriveSigningKey(secret->second, date, region, service);
  if (!key) return refuse(Fault::kInternal, key.error().message);
  // The Host as the client wrote it in its URL; a default port may or may
  // not have been written there.
  std::vector<std::string> hosts{*host};
  // Candidate hosts: "h:80" also tries "h"; a host with no port, such as "h" or "[::1]", also
  // tries "h:80" or "[::1]:80"; a host with another port, such as "h:8443" or "[::1]:8443", is
  // tried alone.
  if (host->ends_with(":80")) {
    hosts.push_back(host->substr(0, host->size() - 3));
  } else if (host->find(']') == std::string::npos ? host->find(':') == std::string::npos : host->back() == ']') {
    hosts.push_back(*host + ":80");
  }
  bool match = false;
  // Every candidate is computed and compared, and the comparison is evaluated before the ||, so
  // the number of HMACs does not depend on which candidate matches.
  for (const std::string& h : hosts) {
    std::string canonical = signedclient::canonicalRequest(r.method, path, r.RawQuery(), h, *dateHeader, payload);
    auto mac = signedclient::hmacSum(*key, canonical);
    if (!mac) return refuse(Fault::kInternal, mac.error().message);
    match = ConstantTimeEqual(platform::HexLower(*mac), p->signature) || match;
  }
  if (!match) return refuse(Fault::kForbidden, "the signature does not match the request");
  return accept("access-key:" + std::string(keyId));
}

}  // namespace zelk::gateway
