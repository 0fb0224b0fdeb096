/*
 * Trades a subject token for an access token by posting an RFC 8693 token-exchange form and
 * sorting the answer into one of three outcomes. ExchangeToken first settles the subject token
 * (inline, else from a file) and the audience. It then builds the POST form and sends it once
 * through the given HttpClient under ctx. A 2xx answer is decoded into a TokenExchangeResponse and
 * any other status becomes a TokenExchangeError. Input, transport and decoding failures all become
 * a platform::Error inside the TokenExchangeResult.
 */
#include "cli/internal/auth/token_exchange.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "cli/internal/platform/fs.h"
#include "cli/internal/platform/json.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/url.h"

namespace zelk::auth {

namespace json = boost::json;
using platform::Error;
using platform::Status;

namespace {

constexpr std::string_view kTokenPath = "/oauth2/token";
constexpr std::string_view kGrantType = "urn:ietf:params:oauth:grant-type:token-exchange";
constexpr std::string_view kRequestedTokenType = "urn:ietf:params:oauth:token-type:access_token";
constexpr std::string_view kSubjectTokenType = "urn:ietf:params:oauth:token-type:jwt";

// ---------------------------------------------------------------------------
// Decoding, by the rule of every record the program reads
// (platform::DecodeJsonObject): a member of the wrong type makes the first
// problem the result, while the other members are still decoded.

platform::Status decodeInto(const json::value& v, std::string_view what,
                            std::initializer_list<platform::JsonField> fields) {
  // A JSON null counts as an empty record, so a "null" body decodes to nothing here and is caught
  // afterwards by the missing access_token check.
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return Error{"cannot decode " + std::string(what) + ": expected an object"};
  // Only the first failing member is reported, wrapped as for example "cannot decode token
  // exchange response: access_token: expected a string".
  if (auto e = platform::DecodeJsonObject(v.get_object(), fields)) {
    return Error{"cannot decode " + std::string(what) + ": " + e->message};
  }
  return std::nullopt;
}

Status decodeResponse(std::string_view body, TokenExchangeResponse* out) {
  auto v = platform::ParseJson(body);
  // A body that is not JSON returns the parser's error as is, which names a line and column and
  // not the text.
  if (!v) return v.error();
  // The designated initializer routes expires_in to the integer slot; the other four members
  // decode as strings.
  return decodeInto(*v, "token exchange response",
                    {{"access_token", &out->AccessToken},
                     {"issued_token_type", &out->IssuedTokenType},
                     {"token_type", &out->TokenType},
                     {.name = "expires_in", .integer = &out->ExpiresIn},
                     {"scope", &out->Scope}});
}

// Fills what it can; a body that is no JSON leaves everything as it is.
void decodeError(std::string_view body, TokenExchangeError* out) {
  auto v = platform::ParseJson(body);
  if (!v) return;
  int64_t status = out->StatusCode;  // read, then overruled by the HTTP status
  // The returned status is dropped. A member of the wrong type, such as "error":42, leaves that
  // field as it was while error_description and the rest still fill in.
  decodeInto(*v, "token exchange error",
             {{.name = "status_code", .integer = &status},
              {"error", &out->ErrorCode},
              {"error_description", &out->ErrorDescription},
              {"body", &out->Body}});
}

}  // namespace

std::string TokenExchangeError::Error() const {
  if (ErrorCode.empty()) return "token exchange failed: HTTP " + std::to_string(StatusCode);
  return "token exchange failed: HTTP " + std::to_string(StatusCode) + " " + ErrorCode;
}

std::string TokenExchangeResult::message() const {
  // Indexes follow the variant's order of alternatives: 1 is the refusal, 2 a platform::Error, and
  // 0 (success) falls to the default and yields "".
  switch (v_.index()) {
    case 1:
      return std::get<1>(v_).Error();
    case 2:
      return std::get<2>(v_).message;
    default:
      return {};
  }
}

TokenExchangeResult ExchangeToken(const platform::Context& ctx, platform::HttpClient& http,
                                  const TokenExchangeRequest& req) {

  // The inline token is trimmed first, and the file is read only when that leaves nothing, so an
  // inline token means the file is never opened.
  std::string token(platform::TrimSpace(req.SubjectToken));
  if (token.empty() && !req.SubjectTokenFile.empty()) {
    auto content = platform::ReadWholeFile(req.SubjectTokenFile, kMaxSubjectTokenFileBytes);
    // Read failures (missing file, a directory, over the size cap) return unchanged before any
    // request is built.
    if (!content) return content.error();
    token = std::string(platform::TrimSpace(*content));
  }
  // The token is checked before the audience, so with both blank the token message wins.
  if (token.empty()) return Error{"subject token is required"};
  // The audience is only tested for blankness and is sent untrimmed: " svc" goes out as
  // "audience=+svc".
  if (platform::IsBlank(req.Audience)) return Error{"audience is required"};

  platform::HttpRequest httpReq;
  httpReq.method = "POST";
  if (auto bad = httpReq.SetUrl(platform::JoinUrl(req.BaseURL, kTokenPath))) return *bad;
  // Fields in ascending order of their names.
  httpReq.body = platform::FormEncode({
      {"audience", req.Audience},
      {"grant_type", std::string(kGrantType)},
      {"requested_token_type", std::string(kRequestedTokenType)},
      {"subject_token", token},
      {"subject_token_type", std::string(kSubjectTokenType)},
  });
  httpReq.has_body = true;
  httpReq.SetHeader("Content-Type", "application/x-www-form-urlencoded");
  httpReq.SetHeader("User-Agent", "zelk-cli");

  auto resp = http.Do(ctx, httpReq);
  // Transport failures pass through unchanged as a platform::Error, never as a refusal.
  if (!resp) return resp.error();

  if (resp->status >= 200 && resp->status <= 299) {
    TokenExchangeResponse out;
    // A malformed 2xx body yields a platform::Error, so exchangeError() stays null for it.
    if (auto e = decodeResponse(resp->body, &out)) return *e;
    // Catches "{}", "null" and {"access_token":""} alike.
    if (out.AccessToken.empty()) return Error{"token exchange response did not include access_token"};
    return out;
  }
  TokenExchangeError e;
  e.StatusCode = resp->status;
  // Preset to the raw answer so a non-JSON or body-less answer keeps it; a JSON "body" member
  // overwrites it.
  e.Body = resp->body;
  decodeError(resp->body, &e);
  // Set again after decoding so StatusCode is the HTTP status whatever status_code the answer
  // names.
  e.StatusCode = resp->status;
  return e;
}

}  // namespace zelk::auth
