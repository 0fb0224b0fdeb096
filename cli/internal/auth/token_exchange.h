// OAuth 2.0 token exchange (RFC 8693): an external OIDC JWT is traded for a
// platform access token at "/oauth2/token" under a base URL. The request
// carries no client authentication; the subject token is the only proof.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "cli/internal/platform/context.h"
#include "cli/internal/platform/error.h"
#include "cli/internal/platform/http.h"

namespace zelk::auth {

// The largest subject token file that is read: a JWT is a few KiB, so a
// larger file (or an endless device) is refused with "read FILE: larger than
// the 64 KiB limit".
inline constexpr size_t kMaxSubjectTokenFileBytes = 64 << 10;

struct TokenExchangeRequest {
  std::string BaseURL;           // trailing slashes are dropped before "/oauth2/token"
  std::string SubjectToken;      // trimmed before use
  std::string SubjectTokenFile;  // read only when SubjectToken is blank
  std::string Audience;          // must not be blank; sent untrimmed
};

struct TokenExchangeResponse {
  std::string AccessToken;      // "access_token"
  std::string IssuedTokenType;  // "issued_token_type", omitted when empty
  std::string TokenType;        // "token_type", omitted when empty
  int64_t ExpiresIn = 0;        // "expires_in", seconds, omitted when 0
  std::string Scope;            // "scope", omitted when empty
};

// The answer of the endpoint when its status is outside 200..299.
struct TokenExchangeError {
  int StatusCode = 0;            // "status_code"
  std::string ErrorCode;         // "error", omitted when empty
  std::string ErrorDescription;  // "error_description", omitted when empty
  std::string Body;              // "body", omitted when empty

  // "token exchange failed: HTTP <status> <error>", without the code when
  // there is none. Neither the description nor the body is part of it.
  std::string Error() const;
};

// The response, or the endpoint's refusal, or any other failure.
class TokenExchangeResult {
 public:
  TokenExchangeResult(TokenExchangeResponse r) : v_(std::move(r)) {}  // NOLINT: implicit by design
  TokenExchangeResult(TokenExchangeError e) : v_(std::move(e)) {}     // NOLINT: implicit by design
  TokenExchangeResult(platform::Error e) : v_(std::move(e)) {}        // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const TokenExchangeResponse& value() const { return std::get<0>(v_); }
  const TokenExchangeResponse& operator*() const { return value(); }
  const TokenExchangeResponse* operator->() const { return &value(); }

  // The endpoint's refusal, or nullptr when the failure was another one.
  const TokenExchangeError* exchangeError() const { return std::get_if<1>(&v_); }
  // The message of whichever failure this is ("" on success).
  std::string message() const;

 private:
  std::variant<TokenExchangeResponse, TokenExchangeError, platform::Error> v_;
};

// Performs one exchange under ctx's deadline through http.
TokenExchangeResult ExchangeToken(const platform::Context& ctx, platform::HttpClient& http,
                                  const TokenExchangeRequest& req);

}  // namespace zelk::auth
