// Authentication as the services check it. The identity service accepts
// bearer tokens: those given at start and those the token endpoint issued
// (until they expire). The marketplace and device-platform services verify
// ZELK-HMAC-SHA256 signatures made with the access keys given at start,
// with the scope's service set as zelk sets it (the scope variable of the
// service, else its default) and a five-minute clock window; a bearer token
// works there too.
//
// Refusals: 401 when no usable credentials were presented (none, a
// malformed header, an unknown or expired token), 403 when a signature was
// presented but does not hold (unknown key, wrong scope, stale date, body
// digest or signature that does not match). The reason never holds a secret.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/error.h"
#include "gateway/message.h"
#include "gateway/routes.h"
#include "gateway/store.h"

namespace zelk::gateway {

// How far a signature's X-Zelk-Date may be from the gateway's clock.
inline constexpr int64_t kClockSkewSeconds = 300;

struct Keys {
  std::vector<std::string> tokens;                               // bearer tokens accepted everywhere
  std::vector<std::pair<std::string, std::string>> accessKeys;  // access key id, secret
};

struct AuthOutcome {
  bool ok = false;
  std::string principal;  // ok: who asked, e.g. "access-key:AK1" (tokens by a digest prefix)
  Fault fault = Fault::kUnauthorized;
  std::string reason;
};

// The service each signing client signs as: the value of its scope
// variable as the gateway's environment had it at start, else the client's
// default service. An empty one gives every client its default.
class ScopeServices {
 public:
  // The scope variable of every signing client the routes name, read from env.
  static ScopeServices Read(const platform::Env& env, const RouteTable& routes);
  // The client whose scope variable is `variable` signs as service.
  void Set(std::string_view variable, std::string service);
  std::string Of(const signedclient::Settings& s) const;

 private:
  std::map<std::string, std::string, std::less<>> byVariable_;
};

class Authenticator {
 public:
  Authenticator(const Keys& keys, const RouteTable& routes, Clock clock, ScopeServices scopes);

  AuthOutcome Check(const Request& r, const Route& route, Transaction& tx) const;
  // Any credential that one of the services accepts: a bearer token, or a
  // signature for the signed service that its scope names.
  AuthOutcome CheckAny(const Request& r, Transaction& tx) const;

 private:
  using Signers = std::vector<const signedclient::Settings*>;
  // signers: the signing clients whose signatures are accepted (none: bearer tokens only).
  AuthOutcome check(const Request& r, const Signers& signers, Transaction& tx) const;
  AuthOutcome bearer(std::string_view token, Transaction& tx) const;
  AuthOutcome signature(const Request& r, std::string_view params, const Signers& signers) const;

  std::set<std::string> tokenDigests_;
  std::map<std::string, std::string, std::less<>> secrets_;
  ScopeServices scopes_;
  Signers signers_;  // every signing client of the routes, in the order of the routes
  Clock clock_;
};

// The value of the WWW-Authenticate header of a 401 for this route.
std::string Challenge(const Route& route);
// The same for a path that takes any credential (Authenticator::CheckAny).
std::string ChallengeAny();

// True when a and b are equal, in a time that does not depend on where
// they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The digest a bearer token is known by: lower-case hex SHA-256; the crypto
// library's error when it cannot be opened.
platform::Result<std::string> TokenDigest(std::string_view token);

// "YYYYMMDDTHHMMSSZ" as Unix seconds; nullopt when malformed.
std::optional<int64_t> ParseSigningTime(std::string_view ts);

}  // namespace zelk::gateway
