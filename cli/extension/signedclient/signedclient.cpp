/*
 * Builds, authenticates and sends JSON requests for one runtime. Service-user credentials with an
 * access key get an HMAC signature; other credentials use a bearer token, if one is set. Request
 * joins the base URL and path, sets the fixed and caller headers, refuses queries that cannot be
 * signed as written, authorizes, sends through the shared HTTP client, and turns any non-2xx
 * status into APIError text. Signing hashes the body and derives a key through chained HMACs over
 * date, region, service and scope terminator. It then signs a canonical text built from method,
 * path, sorted query, three fixed headers and the payload hash. req.renew repeats the signing for
 * each retried attempt.
 */
#include "cli/extension/signedclient/signedclient.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cli/internal/platform/text.h"
#include "cli/internal/platform/timestamp.h"

namespace zelk::signedclient {

using platform::Error;
using platform::Result;

namespace {

// The characters HTTP allows in a header field name (a token); any other byte in a caller's header
// name fails the request.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The first letter and every letter after a hyphen upper-case, all other
// letters lower-case: "idempotency-key" becomes "Idempotency-Key".
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    // upper is true only at the start or right after a '-', so "CONTENT-TYPE" becomes
    // "Content-Type" and digits pass through unchanged.
    upper = c == '-';
  }
  return out;
}

// Headers the HTTP layer itself owns; a caller-supplied value would change
// where or how the request is framed, so such entries are not sent.
bool isTransportHeader(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Connection";
}

// Runs of white space become one blank; leading and trailing ones vanish.
std::string normalizeSpace(std::string_view v) {
  // A blank is emitted only before the next non-space character, and only once out holds
  // something. So "  a \t b  " becomes "a b". Whole UTF-8 characters are decoded, so non-ASCII
  // space also collapses.
  std::string out;
  bool pendingBlank = false;
  for (size_t i = 0; i < v.size();) {
    size_t width = 1;
    char32_t r = platform::DecodeRune(v.substr(i), &width);
    if (platform::IsSpace(r)) {
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out.push_back(' ');
      pendingBlank = false;
      out.append(v.substr(i, width));
    }
    i += width;
  }
  return out;
}

// The query is signed exactly as written, and a request carries only some
// bytes as written (the HTTP client escapes the others): a query holding
// one of those would be verified as another text than the one signed. The
// refusal names the first such character and its percent-encoded form.
platform::Status unsignableQuery(const platform::Url& url, const std::string& text) {
  // Returns no error when every byte of the raw query is sent as written.
  const std::string& q = url.rawQuery;
  for (size_t i = 0; i < q.size(); ++i) {
    if (platform::SentAsWritten(q[i])) continue;
    size_t width = 1;  // a whole UTF-8 character, or the byte alone when it starts none
    if (static_cast<unsigned char>(q[i]) >= 0x80) platform::DecodeRune(std::string_view(q).substr(i), &width);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (size_t k = i; k < i + width; ++k) {
      const auto b = static_cast<unsigned char>(q[k]);
      escaped += '%';
      escaped += kHex[b >> 4];
      escaped += kHex[b & 0x0F];
    }
    // The URL is passed through RedactUrl before it goes into the message.
    return Error{"cannot sign " + platform::Quote(platform::RedactUrl(text)) + ": its query holds " +
                 platform::Quote(std::string_view(q).substr(i, width)) +
                 ", which a request cannot carry as written; write it as " + escaped};
  }
  return std::nullopt;
}

}  // namespace

// A missing Config names the source "service". A blank body is left out, giving just "service
// request failed: HTTP 404".
std::string APIError::Error() const {
  std::string prefix = std::string(Config ? Config->Word : std::string_view("service")) + " request failed: HTTP " +
                       std::to_string(StatusCode);
  if (platform::IsBlank(Body)) return prefix;
  return prefix + ": " + Body;
}

// The division is corrected to round toward minus infinity. For unixSeconds -1, days is 0 and rem
// is -1, which becomes days -1 and rem 86399, i.e. 23:59:59. The stamp is the date digits, then
// "T", HHMMSS and "Z".
SigningTime formatSigningTime(const platform::Timestamp& t) {
  // The instant itself: the zone offset only says how it was shown.
  const int64_t secs = t.unixSeconds;
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const platform::CivilDate c = platform::CivilFromDays(days);
  char date[32], stamp[48];
  std::snprintf(date, sizeof date, "%04lld%02u%02u", static_cast<long long>(c.year), c.month, c.day);
  std::snprintf(stamp, sizeof stamp, "%sT%02u%02u%02uZ", date, static_cast<unsigned>(rem / 3600),
                static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60));
  return SigningTime{stamp, date};
}

platform::Result<platform::Digest> hmacSum(std::string_view key, std::string_view data) {
  return platform::HmacSha256(key, data);
}

platform::Result<std::string> sha256Hex(std::string_view data) {
  platform::Result<platform::Digest> d = platform::Sha256(data);
  if (!d) return d.error();
  return platform::HexLower(*d);
}

// Each HMAC keys the next step with the previous digest. The first failure stops the chain and is
// returned as it is.
platform::Result<platform::Digest> deriveSigningKey(std::string_view secret, std::string_view date,
                                                    std::string_view region, std::string_view service) {
  std::string k0;
  k0.reserve(kKeyPrefix.size() + secret.size());
  k0.append(kKeyPrefix).append(secret);
  platform::Result<platform::Digest> k = hmacSum(k0, date);
  for (std::string_view part : {region, service, kScopeTerminator}) {
    if (!k) break;
    k = hmacSum(*k, part);
  }
  return k;
}

// Splits on every '&', sorts the pieces bytewise and rejoins them without decoding. "b=2&a=1"
// becomes "a=1&b=2", and empty pieces are kept, so "b&&a" becomes "&a&b".
std::string canonicalQuery(std::string_view rawQuery) {
  if (platform::IsBlank(rawQuery)) return {};
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t amp = rawQuery.find('&', start);
    parts.push_back(rawQuery.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  out.reserve(rawQuery.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('&');
    out.append(parts[i]);
  }
  return out;
}

// One line each for method, path and sorted query, then the three header lines and a blank line,
// the signed-header list, and finally the payload hash with no trailing newline.
std::string canonicalRequest(std::string_view method, std::string_view path, std::string_view rawQuery,
                             std::string_view host, std::string_view timestamp, std::string_view payloadHash) {
  std::string out;
  out.append(method).push_back('\n');
  out.append(path).push_back('\n');
  out.append(canonicalQuery(rawQuery)).push_back('\n');
  // Already in ascending order of their names.
  out.append("host:").append(normalizeSpace(host)).push_back('\n');
  out.append("x-zelk-content-sha256:").append(normalizeSpace(payloadHash)).push_back('\n');
  out.append("x-zelk-date:").append(normalizeSpace(timestamp)).push_back('\n');
  out.push_back('\n');
  out.append(kSignedHeaders).push_back('\n');
  out.append(payloadHash);
  return out;
}

platform::Status Client::signZELKHMAC(platform::HttpRequest& req, const platform::Url& url,
                                      std::string_view body) const {
  // One instant feeds the date header, the canonical text and the key's date, so all three always
  // agree.
  const SigningTime when = formatSigningTime(Env.Now());
  // A crypto library that cannot be opened stops the request here.
  const Result<std::string> hashed = sha256Hex(body);
  if (!hashed) return hashed.error();
  const std::string& payloadHash = *hashed;
  req.SetHeader("X-Zelk-Date", when.timestamp);
  req.SetHeader("X-Zelk-Content-Sha256", payloadHash);

  // An empty path is signed as "/".
  const std::string& path = url.path.empty() ? std::string("/") : url.path;
  const std::string canonical = canonicalRequest(req.method, path, url.rawQuery, url.host, when.timestamp, payloadHash);
  const std::string_view region = Region.empty() ? kDefaultRegion : std::string_view(Region);
  const std::string_view service = Service.empty() ? Config->DefaultService : std::string_view(Service);
  const Result<platform::Digest> key = deriveSigningKey(SecretAccessKey, when.date, region, service);
  if (!key) return key.error();
  const Result<platform::Digest> mac = hmacSum(*key, canonical);
  if (!mac) return mac.error();
  const std::string signature = platform::HexLower(*mac);

  std::string auth;
  auth.append(kAlgorithm).append(" Credential=").append(AccessKeyID).append("/").append(when.date);
  auth.append("/").append(region).append("/").append(service).append("/").append(kScopeTerminator);
  auth.append(", SignedHeaders=").append(kSignedHeaders).append(", Signature=").append(signature);
  req.SetHeader("Authorization", auth);
  return std::nullopt;
}

platform::Status Client::authorize(platform::HttpRequest& req, const platform::Url& url, std::string_view body) const {
  // The renew callback captures this, so the Client must outlive every retry of the request. Each
  // retry is re-signed from the attempt's own parsed URL and body.
  if (Kind == kServiceUser && !AccessKeyID.empty()) {
    // A request tried again is signed again, at the time it is sent, so
    // that no attempt carries a stale signing time.
    req.renew = [this](platform::HttpRequest& again) { return signZELKHMAC(again, *again.parsedUrl, again.body); };
    return signZELKHMAC(req, url, body);
  }
  if (!BearerToken.empty()) req.SetHeader("Authorization", "Bearer " + BearerToken);
  return std::nullopt;
}

Result<std::string> Client::Request(const platform::Context& ctx, std::string_view method, std::string_view path,
                                    std::string_view body, const HeaderMap* extraHeaders) const {
  if (!Config) return Error{"request client has no extension settings"};
  if (platform::IsBlank(BaseURL)) return Error{std::string(Config->Word) + " API base URL is required"};
  platform::HttpRequest req;
  if (auto bad = req.SetUrl(platform::JoinUrl(BaseURL, path))) return *bad;
  const platform::Url& url = *req.parsedUrl;
  req.method = std::string(method);
  if (!body.empty()) {
    req.has_body = true;
    req.body = std::string(body);
  }
  req.SetHeader("Accept", "application/json");
  req.SetHeader("User-Agent", Config->UserAgent);
  if (!body.empty()) req.SetHeader("Content-Type", "application/json");

  // Extra headers are used only when the settings allow them. Blank values are skipped before
  // their names are checked, an invalid name fails the whole request, and transport headers are
  // dropped silently.
  if (Config->ExtraHeaders && extraHeaders) {
    for (const auto& [name, value] : *extraHeaders) {
      if (platform::IsBlank(value)) continue;
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); })) {
        return Error{"invalid header field name " + platform::Quote(name)};
      }
      std::string canonical = canonicalHeaderName(name);
      if (isTransportHeader(canonical)) continue;
      req.SetHeader(canonical, value);
    }
  }

  // The same condition as in authorize, so only a request that will be signed has its query
  // checked.
  if (Kind == kServiceUser && !AccessKeyID.empty()) {
    if (platform::Status bad = unsignableQuery(url, req.url)) return *bad;
  }
  if (auto e = authorize(req, url, body)) return *e;

  auto resp = HTTP.Do(ctx, req);
  if (!resp) return resp.error();
  // Any 2xx status succeeds, and a blank body is returned as an empty string.
  if (resp->status >= 200 && resp->status <= 299) {
    if (platform::IsBlank(resp->body)) return std::string();
    return std::move(resp->body);
  }
  return Error{APIError{resp->status, std::move(resp->body), Config}.Error()};
}

// The client keeps a pointer to settings, which must outlive it. An empty scope variable leaves
// Service empty, so signing falls back to the settings' default service.
Client clientFromRuntime(const Settings& settings, const extension::Runtime& rt) {
  Client c(rt.HTTP, rt.Env);
  c.BaseURL = rt.Profile.APIBaseURL;
  c.Kind = rt.Credential.Kind;
  c.BearerToken = rt.Credential.BearerToken;
  c.AccessKeyID = rt.Credential.AccessKeyID;
  c.SecretAccessKey = rt.Credential.SecretAccessKey;
  c.Service = rt.Env.Value(settings.ScopeEnv);
  c.Region = rt.Profile.Region;
  c.Config = &settings;
  return c;
}

}  // namespace zelk::signedclient
