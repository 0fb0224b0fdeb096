// Fuzz target: the signed-request client building requests from arbitrary
// settings, credentials, paths, bodies and extra headers, with an HTTP
// client that records the request instead of sending it; and the canonical
// query of arbitrary raw queries.
//
// Input: fields separated by line feeds: base URL, path, body, kind
// selector, access key id, secret, bearer token, service, region, extra
// header name, extra header value, raw query.
//
// Properties: the canonical query is a sorted permutation of the query's
// pieces; a request goes to the base URL (without trailing slashes)
// followed by the path; its header names are tokens, each once, never a
// framing header; the payload hash is the body's; a signed request carries
// an Authorization that verifies against what is sent (recomputed from the
// request's own URL and headers); a bearer request carries exactly the
// token; the secret access key is sent nowhere.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/extension/signedclient/signedclient.h"
#include "cli/internal/platform/http.h"
#include "cli/internal/platform/text.h"
#include "fuzz/check.h"
#include "tests/support/fake_env.h"

namespace {

namespace sc = zelk::signedclient;
using zelk::platform::HttpRequest;
using zelk::platform::HttpResponse;
using zelk::platform::Result;

class RecordingClient : public zelk::platform::HttpClient {
 public:
  std::vector<HttpRequest> sent;
  Result<HttpResponse> Do(const zelk::platform::Context&, const HttpRequest& req) override {
    sent.push_back(req);
    return HttpResponse{200, "{}"};
  }
};

constexpr sc::Settings kWithHeaders{"ZELK_FUZZ_SCOPE", "fuzzsvc", "zelk-fuzz-cli", "fuzz", true};
constexpr sc::Settings kWithoutHeaders{"ZELK_FUZZ_SCOPE", "fuzzsvc", "zelk-fuzz-cli", "fuzz", false};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether the secret (field 5) can be looked for in what is sent: it holds
// a byte that no other field, no fixed header text and no hexadecimal digest
// holds, so a text holding the secret can only have taken it from there.
bool distinctive(std::string_view secret, const std::vector<std::string_view>& f) {
  std::string known = "0123456789abcdef application/json zelk-fuzz-cli Bearer fuzzsvc T Z / , = ";
  known.append(sc::kAlgorithm).append(sc::kSignedHeaders).append(sc::kDefaultRegion).append(sc::kScopeTerminator);
  known.append("Credential SignedHeaders Signature");
  for (size_t i = 0; i < f.size(); ++i) {
    if (i != 5) known.append(f[i]);
  }
  return secret.size() >= 6 && std::any_of(secret.begin(), secret.end(), [&](char ch) {
           return known.find(ch) == std::string::npos;
         });
}

void checkCanonicalQuery(std::string_view raw) {
  const std::string q = sc::canonicalQuery(raw);
  if (zelk::platform::IsBlank(raw)) {
    FUZZ_CHECK(q.empty(), "a blank query has a canonical form");
    return;
  }
  auto pieces = split(raw, '&');
  auto sorted = split(q, '&');
  FUZZ_CHECK(std::is_sorted(sorted.begin(), sorted.end()), "the canonical query is not sorted");
  std::sort(pieces.begin(), pieces.end());
  FUZZ_CHECK(pieces == sorted, "the canonical query is no permutation of the pieces");
}

// What a verifying service computes from the request as sent.
std::string expectedAuthorization(const HttpRequest& req, const sc::Client& c) {
  auto url = zelk::platform::ParseUrl(req.url);
  FUZZ_CHECK(url.ok(), "a request URL that does not parse");
  const std::string* date = req.FindHeader("X-Zelk-Date");
  const std::string* hash = req.FindHeader("X-Zelk-Content-Sha256");
  FUZZ_CHECK(date && hash && date->size() == 16, "a signed request without its signed headers");
  const std::string canonical = sc::canonicalRequest(req.method, url->path.empty() ? "/" : url->path,
                                                     url->rawQuery, url->host, *date, *hash);
  const std::string region = c.Region.empty() ? std::string(sc::kDefaultRegion) : c.Region;
  const std::string service = c.Service.empty() ? std::string(c.Config->DefaultService) : c.Service;
  const std::string day = date->substr(0, 8);
  const std::string signature =
      zelk::platform::HexLower(
          sc::hmacSum(sc::deriveSigningKey(c.SecretAccessKey, day, region, service).value(), canonical).value());
  return std::string(sc::kAlgorithm) + " Credential=" + c.AccessKeyID + "/" + day + "/" + region + "/" + service +
         "/" + std::string(sc::kScopeTerminator) + ", SignedHeaders=" + std::string(sc::kSignedHeaders) +
         ", Signature=" + signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  f.resize(12);
  checkCanonicalQuery(f[11]);

  RecordingClient http;
  zelk::testing::FakeEnv env;  // signs at 2026-01-01T00:00:00Z
  sc::Client c(http, env);
  c.BaseURL = std::string(f[0]);
  std::string path = "/";
  path += f[1];
  const std::string body(f[2]);
  const unsigned selector = f[3].empty() ? 0 : static_cast<unsigned char>(f[3][0]);
  c.Kind = selector & 1 ? "service-user" : "human-interactive";
  c.AccessKeyID = std::string(f[4]);
  c.SecretAccessKey = std::string(f[5]);
  c.BearerToken = std::string(f[6]);
  c.Service = std::string(f[7]);
  c.Region = std::string(f[8]);
  c.Config = selector & 2 ? &kWithHeaders : &kWithoutHeaders;
  sc::HeaderMap extra;
  extra.emplace(std::string(f[9]), std::string(f[10]));

  auto result = c.Request(zelk::platform::Context::Background(), selector & 4 ? "POST" : "GET", path, body, &extra);
  if (http.sent.empty()) {
    FUZZ_CHECK(!result.ok(), "nothing was sent, yet the request succeeded");
    return 0;
  }
  FUZZ_CHECK(result.ok() && *result == "{}", "the answer was not returned");
  const HttpRequest& req = http.sent.front();

  std::string_view base = c.BaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  FUZZ_CHECK(req.url == std::string(base) + path, "the request goes elsewhere than base URL and path");
  FUZZ_CHECK(req.has_body == !body.empty() && req.body == body, "the body was changed");

  for (size_t i = 0; i < req.headers.size(); ++i) {
    const auto& h = req.headers[i];
    FUZZ_CHECK(isToken(h.name), "a header name that is no token");
    for (std::string_view framing : {"Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
      FUZZ_CHECK(!equalFold(h.name, framing), "a framing header was set");
    }
    for (size_t j = 0; j < i; ++j) FUZZ_CHECK(!equalFold(req.headers[j].name, h.name), "a header twice");
  }
  if (distinctive(c.SecretAccessKey, f)) {
    FUZZ_CHECK(req.url.find(c.SecretAccessKey) == std::string::npos, "the secret access key is in the URL");
    FUZZ_CHECK(req.body.find(c.SecretAccessKey) == std::string::npos, "the secret access key is in the body");
    for (const auto& h : req.headers) {
      FUZZ_CHECK(h.value.find(c.SecretAccessKey) == std::string::npos, "the secret access key was sent");
    }
  }

  const std::string* auth = req.FindHeader("Authorization");
  if (c.Kind == "service-user" && !c.AccessKeyID.empty()) {
    FUZZ_CHECK(auth != nullptr, "a signed request without Authorization");
    FUZZ_CHECK(*req.FindHeader("X-Zelk-Content-Sha256") == sc::sha256Hex(body).value(),
               "the payload hash is not the body's");
    FUZZ_CHECK(*auth == expectedAuthorization(req, c), "the signature does not verify against what is sent");
  } else if (!c.BearerToken.empty()) {
    FUZZ_CHECK(auth && *auth == "Bearer " + c.BearerToken, "the bearer token is not sent as it is");
  } else if (!(c.Config->ExtraHeaders && equalFold(f[9], "Authorization"))) {
    FUZZ_CHECK(auth == nullptr, "an Authorization nobody asked for");
  }
  return 0;
}
