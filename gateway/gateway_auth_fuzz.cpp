// Fuzz target: the gateway's authentication (Authenticator::Check): the
// Authorization header's schemes and parameters, bearer tokens (configured,
// issued, expired) and ZELK-HMAC-SHA256 signatures made by zelk's own
// client, then changed; and the signing time's reader.
//
// Input: byte 0 picks the route and the mode, byte 1 a position or an
// amount, the rest is a request as fuzz/gateway.h writes one.
//   bits 0-1  the route: the identity service's (bearer tokens only), a
//             marketplace one, a device-platform one; or any service's
//             credentials, as the gateway's reset takes them (signed by the
//             device platform when bit 7 is set, else the marketplace)
//   bit 2     the mode: the request as written, or signed by zelk's client
//             for the route (and its Host, 127.0.0.1:8080 when it has none)
//             and then changed in one way
//   bits 3-6  the change: none, the method, a byte of the path, of the
//             query, of the Host, of the body, of X-Zelk-Date, of the
//             signature, of the access key id; the parameters reordered
//             with blanks and the scheme in other letter case; signed at
//             another time (byte 1 - 128, times 5 seconds); the Host with or
//             without the default port; a parameter repeated; a byte of
//             the scope's region or service; a signed header left out (the
//             Host is not needed by a target in absolute form); the body
//             digest in upper case
//
// Properties:
// - a refusal is a 401 or a 403 with a reason that shows no secret; the
//   outcome is the same when checked again;
// - a bearer token is accepted exactly when it is the configured one or an
//   issued one that has not expired, whatever the letter case of the
//   scheme, with the token's digest as the principal;
// - a signature is accepted only where the route takes one, and only when
//   zelk's client would have made it for the request as received (for the
//   authority of a target in absolute form, else the Host, with or without
//   the default port);
// - zelk's signature of a request is accepted within five minutes of the
//   gateway's clock and not beyond; a change is accepted exactly when the
//   request that is signed stays the same (a query's pieces in another
//   order, an escape with the same meaning), never when it touches the
//   body, the date, the signature, the key or the scope;
// - a signing time read back from its text is the same instant, and a text
//   read is written back the same unless its day or second does not exist.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/extension/signedclient/signedclient.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/timestamp.h"
#include "cli/internal/platform/url.h"
#include "fuzz/check.h"
#include "fuzz/gateway.h"
#include "gateway/auth.h"
#include "gateway/routes.h"
#include "gateway/store.h"

namespace {

using namespace zelk::gateway;
using namespace zelk::gateway::fuzzing;
namespace sc = zelk::signedclient;

// A token the endpoint issued, which expires 10 seconds after kStart.
constexpr char kIssued[] = "zgw_fuzz-issued-token";
constexpr int64_t kIssuedExpiry = kStart + 10;

enum Change {
  kNone,
  kMethod,
  kPath,
  kQuery,
  kHost,
  kBody,
  kDate,
  kSignature,
  kKeyId,
  kReordered,
  kOtherTime,
  kDefaultPort,
  kRepeated,
  kScope,
  kLeftOut,
  kUpperDigest,
};

// What a request is checked for: a route's credentials, or (any) those of
// any service, as the gateway's reset takes them.
struct Target {
  Route route;
  bool any = false;
  std::vector<const sc::Settings*> signers;  // whose signatures are taken
};

Target target(int which) {
  Target t;
  t.route.method = "POST";
  t.route.path = "/fuzz/{id}";
  if (which == 0) return t;
  if (which == 3) {
    t.any = true;
    t.signers = {&zelk::tarnel::client::kSettings, &zelk::pellomire::client::kSettings};
    return t;
  }
  t.route.signing = which == 2 ? &zelk::pellomire::client::kSettings : &zelk::tarnel::client::kSettings;
  t.route.service = which == 2 ? Service{"device platform", "devicePlatformSignature"}
                                : Service{"marketplace", "marketplaceSignature"};
  t.signers = {t.route.signing};
  return t;
}

// A table with a route of each signing client, for CheckAny.
RouteTable signingRoutes() {
  static const zelk::ops::Op market{"create", "POST", "/market/v1", true, "Create"};
  static const zelk::ops::Op device{"create", "POST", "/device/v1", true, "Create"};
  const Service marketplace{"marketplace", "marketplaceSignature"};
  const Service devicePlatform{"device platform", "devicePlatformSignature"};
  return RouteTable::FromOperations(
      {Operation{marketplace, "market", market, nullptr, &zelk::tarnel::client::kSettings},
       Operation{devicePlatform, "device", device, nullptr, &zelk::pellomire::client::kSettings}});
}

// The value of a header, or "".
std::string header(const Request& r, std::string_view name) {
  const std::string* v = r.Header(name);
  return v ? *v : std::string();
}

// The byte at position at (modulo the size) of s with its lowest bit
// flipped; s unchanged when empty.
void flip(std::string& s, size_t at, size_t from = 0) {
  if (s.size() <= from) return;
  s[from + at % (s.size() - from)] ^= 1;
}

// What the gateway signs for a request: the canonical request of the
// decoded path, the query, the Host and the date; nullopt when the path
// does not read.
std::optional<std::string> canonical(const Request& r) {
  auto url = zelk::platform::ParseUrl("http://gateway.invalid" + std::string(r.RawPath()));
  if (!url) return std::nullopt;
  const std::string host = r.TargetAuthority().empty() ? header(r, "Host") : std::string(r.TargetAuthority());
  return sc::canonicalRequest(r.method, url->path.empty() ? "/" : url->path, r.RawQuery(), host,
                              header(r, "X-Zelk-Date"), header(r, "X-Zelk-Content-Sha256"));
}

// The Host with the default port added, or taken off; "" when neither
// applies.
std::string otherForm(const std::string& host) {
  if (host.ends_with(":80")) return host.substr(0, host.size() - 3);
  const bool bracketed = host.find(']') != std::string::npos;
  if (bracketed ? host.back() == ']' : host.find(':') == std::string::npos) return host + ":80";
  return "";
}

// The Signature= value of a ZELK-HMAC-SHA256 header, or "".
std::string signatureOf(std::string_view authorization) {
  const size_t at = authorization.rfind("Signature=");
  return at == std::string_view::npos ? std::string() : std::string(authorization.substr(at + 10));
}

// Every outcome: a 401 or 403 with a reason and no secret in it, or a
// principal; the same when checked again.
AuthOutcome check(const Authenticator& auth, const Request& r, const Target& t, Transaction& tx,
                  std::string_view input) {
  auto once = [&] { return t.any ? auth.CheckAny(r, tx) : auth.Check(r, t.route, tx); };
  AuthOutcome o = once();
  Trace(r, o.ok ? 200 : FaultStatus(o.fault), o.ok ? o.principal : o.reason);
  AuthOutcome again = once();
  FUZZ_CHECK(o.ok == again.ok && o.principal == again.principal && o.reason == again.reason,
             "the same request checked twice has two outcomes");
  if (o.ok) {
    FUZZ_CHECK(o.principal.starts_with("token:") || o.principal == std::string("access-key:") + kAccessKey,
               "an accepted request without its principal");
    return o;
  }
  FUZZ_CHECK(o.fault == Fault::kUnauthorized || o.fault == Fault::kForbidden, "a refusal that is not 401 or 403");
  FUZZ_CHECK(!o.reason.empty(), "a refusal without a reason");
  for (const char* secret : {kSecret, kToken, kIssued}) {
    if (!Shows(input, secret)) FUZZ_CHECK(!Shows(o.reason, secret), "a reason shows a secret");
  }
  return o;
}

// The request as written: bearer tokens by their rule, signatures only as
// zelk's client makes them.
void asWritten(const Authenticator& auth, Request& r, const Target& t, Transaction& tx, int64_t now,
               std::string_view input) {
  AuthOutcome o = check(auth, r, t, tx, input);
  const std::string value(zelk::platform::TrimSpace(header(r, "Authorization")));
  const size_t space = value.find(' ');
  const std::string scheme = value.substr(0, space);
  const std::string rest = space == std::string::npos ? std::string() : value.substr(space + 1);
  if (EqualFold(scheme, "Bearer")) {
    const bool known = rest == kToken || (rest == kIssued && now < kIssuedExpiry);
    FUZZ_CHECK(o.ok == known, "a bearer token accepted against its rule");
    if (o.ok) FUZZ_CHECK(o.principal == "token:" + digestOf(rest).substr(0, 16), "a token's principal is wrong");
    // The scheme in other letter case: the same outcome.
    std::string other = scheme;
    for (char& c : other) c = static_cast<char>(c ^ (std::isalpha(static_cast<unsigned char>(c)) ? 0x20 : 0));
    SetHeader(r, "Authorization", other + value.substr(scheme.size()));
    FUZZ_CHECK(check(auth, r, t, tx, input).ok == o.ok, "the scheme's letter case changed the outcome");
    return;
  }
  if (!o.ok) return;
  FUZZ_CHECK(!t.signers.empty() && EqualFold(scheme, sc::kAlgorithm), "accepted without a signature or a token");
  auto at = ParseSigningTime(header(r, "X-Zelk-Date"));
  FUZZ_CHECK(at && *at <= now + kClockSkewSeconds && *at >= now - kClockSkewSeconds,
             "a signature accepted outside the clock window");
  zelk::platform::Timestamp when;
  when.unixSeconds = *at;
  if (sc::formatSigningTime(when).timestamp != header(r, "X-Zelk-Date")) return;  // a date zelk does not write
  // zelk's client, signing this request for this Host or its other form,
  // makes the signature that was accepted.
  const std::string given = signatureOf(value);
  bool made = false, signable = false;
  for (const sc::Settings* signer : t.signers) {
    for (const std::string& host : {header(r, "Host"), otherForm(header(r, "Host"))}) {
      if (host.empty()) continue;
      Request mine = r;
      SetHeader(mine, "Host", host);
      if (!Sign(mine, *signer, *at)) continue;
      signable = true;
      made = made || signatureOf(header(mine, "Authorization")) == given;
    }
  }
  FUZZ_CHECK(!signable || made, "a signature accepted that zelk's client would not make");
}

// The checks of a signing time's text.
void checkSigningTime(std::string_view body, uint8_t amount) {
  // An instant from the input, written and read back.
  uint64_t seconds = amount;
  for (size_t i = 0; i < body.size() && i < 5; ++i) seconds = seconds * 251 + static_cast<uint8_t>(body[i]);
  zelk::platform::Timestamp t;
  t.unixSeconds = static_cast<int64_t>(seconds % 253402300800ULL);  // before the year 10000
  const std::string text = sc::formatSigningTime(t).timestamp;
  FUZZ_CHECK(ParseSigningTime(text) == t.unixSeconds, "a signing time does not read back as its instant");
  // A text read: written back the same, unless its day or second does not exist.
  if (body.size() < 16) return;
  const std::string_view s = body.substr(0, 16);
  auto read = ParseSigningTime(s);
  if (!read) return;
  const int year = std::stoi(std::string(s.substr(0, 4))), month = std::stoi(std::string(s.substr(4, 2)));
  const int day = std::stoi(std::string(s.substr(6, 2))), second = std::stoi(std::string(s.substr(13, 2)));
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > days[month - 1] || second == 60) return;
  zelk::platform::Timestamp back;
  back.unixSeconds = *read;
  FUZZ_CHECK(sc::formatSigningTime(back).timestamp == s, "a signing time read is written back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t options = data[0], amount = data[1];
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  static auto* store = [] {
    auto s = Store::Open("");
    FUZZ_CHECK(s.ok(), "no in-memory store");
    {
      Transaction tx(**s);
      tx.SaveToken(digestOf(kIssued), "fuzz", kIssuedExpiry);
      tx.Commit();
    }
    return s->release();
  }();
  const Config config = FuzzConfig(nullptr);
  Request r = ParseRequest(input);
  checkSigningTime(r.body, amount);

  const Target t = target(options & 3);
  const bool signedMode = options & 4;
  const int change = (options >> 3) & 15;
  // Without a change the clock is anywhere around the issued token's expiry.
  const int64_t now = signedMode ? kStart : kStart + amount % 20;
  static const RouteTable* signing = new RouteTable(signingRoutes());
  Authenticator auth(config.keys, *signing, [now] { return now; });
  Transaction tx(*store, Transaction::Mode::kRead);
  if (!signedMode) {
    asWritten(auth, r, t, tx, now, input);
    return 0;
  }

  if (t.signers.empty()) return 0;
  // Of any service's, the device platform's signature when bit 7 is set.
  const sc::Settings& signer = *t.signers[t.any && (options & 128) ? 1 : 0];
  const int64_t signedAt = change == kOtherTime ? now + (amount - 128) * 5 : now;
  if (!Sign(r, signer, signedAt)) return 0;
  const std::optional<std::string> before = canonical(r);
  FUZZ_CHECK(before.has_value(), "a path zelk's client signs does not read");
  if (change == kNone) {
    FUZZ_CHECK(check(auth, r, t, tx, input).ok, "zelk's signature is refused");
    return 0;
  }

  std::string authorization = header(r, "Authorization");
  bool expected = false;   // whether the changed request is still accepted
  bool sameSigned = false;  // accepted exactly when what is signed stays the same
  switch (change) {
    case kMethod:
      r.method = r.method == "POST" ? "PUT" : "POST";
      break;
    case kPath: {
      if (!r.TargetAuthority().empty()) return 0;
      std::string path(r.RawPath());
      flip(path, amount, 1);
      r.target = path + r.target.substr(r.RawPath().size());
      sameSigned = true;
      break;
    }
    case kQuery: {
      if (r.RawQuery().empty() || !r.TargetAuthority().empty()) return 0;
      std::string query(r.RawQuery());
      flip(query, amount);
      r.target = std::string(r.RawPath()) + "?" + query;
      sameSigned = true;
      break;
    }
    case kHost: {
      std::string host = header(r, "Host");
      flip(host, amount);
      SetHeader(r, "Host", host);
      sameSigned = true;
      break;
    }
    case kBody:
      if (r.body.empty()) r.body = " ";
      else flip(r.body, amount);
      break;
    case kDate: {
      std::string date = header(r, "X-Zelk-Date");
      flip(date, amount);
      SetHeader(r, "X-Zelk-Date", date);
      break;
    }
    case kSignature:
      flip(authorization, amount, authorization.rfind('=') + 1);
      break;
    case kKeyId:
      flip(authorization, amount % 10, authorization.find('=') + 1);  // within "AKFUZZ0001"
      break;
    case kReordered: {
      // "ZELK-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..."
      const size_t c1 = authorization.find(", "), c2 = authorization.find(", ", c1 + 2);
      const std::string scheme = amount & 1 ? "zelk-hmac-sha256" : "ZELK-hmac-SHA256";
      const std::string credential = authorization.substr(17, c1 - 17);
      const std::string headers = authorization.substr(c1 + 2, c2 - c1 - 2);
      const std::string signature = authorization.substr(c2 + 2);
      authorization = amount & 2 ? scheme + " " + signature + " ,\t" + credential + " , " + headers + " ,"
                                 : scheme + "  " + headers + ",,  " + signature + "," + credential;
      expected = true;
      break;
    }
    case kOtherTime:
      expected = signedAt >= now - kClockSkewSeconds && signedAt <= now + kClockSkewSeconds;
      break;
    case kDefaultPort: {
      const std::string other = otherForm(header(r, "Host"));
      if (other.empty()) return 0;
      SetHeader(r, "Host", other);
      expected = true;
      break;
    }
    case kRepeated:
      authorization += amount & 1 ? ", Signature=00" : ", Credential=" + std::string(kAccessKey);
      break;
    case kScope: {
      // Credential=AKFUZZ0001/YYYYMMDD/<region>/<service>/zelk4_request
      const size_t from = authorization.find('/', authorization.find('/') + 1) + 1;
      const size_t to = authorization.find("/zelk4_request");
      std::string scope = authorization.substr(from, to - from);
      flip(scope, amount);
      authorization = authorization.substr(0, from) + scope + authorization.substr(to);
      break;
    }
    case kLeftOut: {
      static const char* const kSigned[] = {"Host", "X-Zelk-Date", "X-Zelk-Content-Sha256"};
      const char* name = kSigned[amount % 3];
      std::erase_if(r.headers, [&](const auto& h) { return EqualFold(h.first, name); });
      // A target in absolute form names the host itself.
      expected = name == kSigned[0] && !r.TargetAuthority().empty();
      break;
    }
    case kUpperDigest: {
      std::string digest = header(r, "X-Zelk-Content-Sha256");
      const std::string lower = digest;
      for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (digest == lower) return 0;
      SetHeader(r, "X-Zelk-Content-Sha256", digest);
      break;
    }
  }
  SetHeader(r, "Authorization", authorization);
  if (sameSigned) {
    const std::optional<std::string> after = canonical(r);
    expected = after == before;
    if (change == kHost && !expected && after) {
      // The gateway also takes the Host in its other form.
      Request other = r;
      SetHeader(other, "Host", otherForm(header(r, "Host")));
      expected = !otherForm(header(r, "Host")).empty() && canonical(other) == before;
    }
  }
  AuthOutcome o = check(auth, r, t, tx, input);
  FUZZ_CHECK(o.ok == expected, expected ? "a change that keeps what is signed was refused"
                                        : "a changed request was accepted with the old signature");
  return 0;
}
