// The signed-request client of the marketplace and device-platform
// extensions: one request per command, authorised by a ZELK-HMAC-SHA256
// signature (service users with an access key) or a bearer token, answered
// by raw bytes or an error. The two extensions share this implementation and
// differ only in their Settings.
//
// ZELK-HMAC-SHA256 has the shape of AWS Signature Version 4 but is not
// compatible with it: the HMAC is taken over the canonical request itself,
// the canonical path is the decoded path, the query is canonicalised by
// sorting its raw "&"-separated pieces, exactly three headers are signed,
// and the key derivation starts from the scheme's own key prefix.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "cli/extension/registry.h"
#include "cli/internal/platform/context.h"
#include "cli/internal/platform/crypto.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/error.h"
#include "cli/internal/platform/http.h"
#include "cli/internal/platform/timestamp.h"
#include "cli/internal/platform/url.h"

namespace zelk::signedclient {

// What sets one extension's client apart from the other's.
struct Settings {
  std::string_view ScopeEnv;        // environment variable naming the scope's service
  std::string_view DefaultService;  // the scope's service when none is set
  std::string_view UserAgent;       // the "User-Agent" header
  std::string_view Word;            // the service in messages, e.g. "tarnel"
  bool ExtraHeaders = false;        // whether Request sends caller-supplied headers
};

// The first bytes of the key derivation, shared with the verifying services.
inline constexpr std::string_view kKeyPrefix = "ZELK4";
inline constexpr std::string_view kAlgorithm = "ZELK-HMAC-SHA256";
inline constexpr std::string_view kScopeTerminator = "zelk4_request";
inline constexpr std::string_view kSignedHeaders = "host;x-zelk-content-sha256;x-zelk-date";
inline constexpr std::string_view kDefaultRegion = "ap-northeast-1";
inline constexpr std::string_view kServiceUser = "service-user";

// An answer outside 200..299.
struct APIError {
  int StatusCode = 0;
  std::string Body;                  // the answer exactly as received
  const Settings* Config = nullptr;  // whose service the text names

  std::string Error() const;
};

using HeaderMap = std::map<std::string, std::string>;

// Made afresh for every command from the Runtime; holds copies only, and
// the HTTP client it sends through and the Env whose clock dates a signature.
struct Client {
  Client(platform::HttpClient& http, platform::Env& env) : HTTP(http), Env(env) {}

  std::string BaseURL;
  std::string Kind;
  std::string BearerToken;
  std::string AccessKeyID;
  std::string SecretAccessKey;           // HMAC key material only; never sent
  std::string Service;                   // empty: the extension's default service
  std::string Region;                    // empty: kDefaultRegion
  platform::HttpClient& HTTP;            // shared, not owned
  platform::Env& Env;                    // shared, not owned
  const Settings* Config = nullptr;      // the extension's settings; required

  // Sends one request. path starts with "/" and is already escaped; an empty
  // body sends none. extraHeaders (honoured only when the settings allow
  // them) are sent with blank values skipped; they are not signed. The
  // result is the answer's bytes exactly as received, or "" for a blank
  // answer; an answer outside 200..299 fails with APIError's text, and
  // transport errors come back unchanged. A request to be signed whose
  // query holds a byte that a request cannot carry as written (the blank,
  // " < > \ ^ ` { | }, controls, bytes from 0x80 on) is refused before
  // anything is sent: the query is signed as written, and the HTTP client
  // would send it escaped.
  platform::Result<std::string> Request(const platform::Context& ctx, std::string_view method, std::string_view path,
                                        std::string_view body, const HeaderMap* extraHeaders = nullptr) const;

  // Signs the request for a service user with an access key, else sets a
  // bearer token when there is one, else leaves it without authorisation.
  // Fails only when signing cannot be done (the crypto library is missing).
  platform::Status authorize(platform::HttpRequest& req, const platform::Url& url, std::string_view body) const;

  // Adds X-Zelk-Date, X-Zelk-Content-Sha256 and the signed Authorization;
  // fails, adding nothing, when the crypto library cannot be loaded.
  platform::Status signZELKHMAC(platform::HttpRequest& req, const platform::Url& url, std::string_view body) const;
};

// Fills a client from the invocation's Runtime; the scope's service comes
// from the settings' environment variable (read from the Runtime's Env),
// exactly as set.
Client clientFromRuntime(const Settings& settings, const extension::Runtime& rt);

// The canonical request that is signed: method, decoded path, canonical
// query, the three canonical headers, an empty line, the signed header
// names and the payload hash, joined by line feeds.
std::string canonicalRequest(std::string_view method, std::string_view path, std::string_view rawQuery,
                             std::string_view host, std::string_view timestamp, std::string_view payloadHash);

// The raw query's "&"-separated pieces sorted bytewise, nothing decoded;
// "" for a blank query.
std::string canonicalQuery(std::string_view rawQuery);

// HMAC chain over date, region, service and the scope terminator, keyed
// first by kKeyPrefix followed by the secret. These three hash with the
// crypto library and give its error when it cannot be opened
// (platform::LoadCrypto), never a digest of something else.
platform::Result<platform::Digest> deriveSigningKey(std::string_view secret, std::string_view date,
                                                    std::string_view region, std::string_view service);

platform::Result<platform::Digest> hmacSum(std::string_view key, std::string_view data);
inline platform::Result<platform::Digest> hmacSum(const platform::Digest& key, std::string_view data) {
  return hmacSum(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), data);
}

// The lower-case hexadecimal SHA-256 of data.
platform::Result<std::string> sha256Hex(std::string_view data);

// The instant in UTC as "YYYYMMDDTHHMMSSZ" and "YYYYMMDD".
struct SigningTime {
  std::string timestamp;
  std::string date;
};
SigningTime formatSigningTime(const platform::Timestamp& t);

}  // namespace zelk::signedclient
