// The token endpoint, POST /oauth2/token: the OAuth 2.0 token exchange of
// RFC 8693. A form with the token-exchange grant type, a subject token of
// type JWT (or ID token), an audience and, optionally, the access-token
// type as the requested type, is answered with a fresh access token that
// the gateway then accepts as a bearer token until it expires.
//
// The subject tokens accepted are those the gateway was told to trust, or
// any non-empty one when it trusts any. Refusals are answered as OAuth 2.0
// error documents ({"error": "invalid_grant", "error_description": "..."},
// status 400), the shape token-exchange clients read; so are those made
// before the form is read (405 for a method other than POST, 413, 500:
// Refusal in message.h). The form may be as large as any request body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/message.h"
#include "gateway/store.h"

namespace zelk::gateway {

inline constexpr std::string_view kGrantTokenExchange = "urn:ietf:params:oauth:grant-type:token-exchange";
inline constexpr std::string_view kTypeJwt = "urn:ietf:params:oauth:token-type:jwt";
inline constexpr std::string_view kTypeIdToken = "urn:ietf:params:oauth:token-type:id_token";
inline constexpr std::string_view kTypeAccessToken = "urn:ietf:params:oauth:token-type:access_token";

struct ExchangePolicy {
  std::vector<std::string> trustedSubjects;
  bool trustAnySubject = false;
  std::vector<std::string> audiences;  // empty: any non-blank audience
  int64_t lifetimeSeconds = 3600;
};

// Answers one request to the token endpoint; issued tokens are kept (as
// digests) in the store.
Answer ExchangeToken(const Request& r, const ExchangePolicy& policy, Transaction& tx, int64_t now);

}  // namespace zelk::gateway
