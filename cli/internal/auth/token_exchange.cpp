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
// Decoding. A member fills the field named exactly so or, failing that, the
// field whose name matches without regard to letter case (the field names
// are all lower case, so both come down to comparing the folded name);
// members no field names are ignored, and a null leaves the field as it is.

// Where one member goes: a text or an integer field.
struct Field {
  std::string_view name;
  std::string* text = nullptr;
  int64_t* integer = nullptr;
};

// Decodes v into the fields. Members are taken in document order, so of two
// members that name the same field the later one wins. A member of the
// wrong type leaves its field as it is and makes the first problem the
// result, while the other members are still decoded.
platform::Status decodeInto(const json::value& v, std::string_view what, std::initializer_list<Field> fields) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return Error{"cannot decode " + std::string(what) + ": expected an object"};
  Status first;
  auto fail = [&](std::string_view name, std::string_view expected) {
    if (first) return;
    first = Error{"cannot decode " + std::string(what) + ": " + std::string(name) + ": expected " +
                  std::string(expected)};
  };
  for (const auto& kv : v.get_object()) {
    const std::string key = platform::FoldJsonKey(std::string_view(kv.key().data(), kv.key().size()));
    const Field* f = nullptr;
    for (const Field& candidate : fields) {
      if (candidate.name == key) f = &candidate;
    }
    const json::value& m = kv.value();
    if (!f || m.is_null()) continue;
    if (f->text) {
      if (!m.is_string()) {
        fail(f->name, "a string");
        continue;
      }
      f->text->assign(m.get_string().data(), m.get_string().size());
    } else if (m.is_int64()) {
      *f->integer = m.get_int64();
    } else if (m.is_uint64() && m.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      *f->integer = static_cast<int64_t>(m.get_uint64());
    } else {
      fail(f->name, "an integer");
    }
  }
  return first;
}

Status decodeResponse(std::string_view body, TokenExchangeResponse* out) {
  auto v = platform::ParseJson(body);
  if (!v) return v.error();
  return decodeInto(*v, "token exchange response",
                    {{"access_token", &out->AccessToken},
                     {"issued_token_type", &out->IssuedTokenType},
                     {"token_type", &out->TokenType},
                     {"expires_in", nullptr, &out->ExpiresIn},
                     {"scope", &out->Scope}});
}

// Fills what it can; a body that is no JSON leaves everything as it is.
void decodeError(std::string_view body, TokenExchangeError* out) {
  auto v = platform::ParseJson(body);
  if (!v) return;
  int64_t status = out->StatusCode;  // read, then overruled by the HTTP status
  decodeInto(*v, "token exchange error",
             {{"status_code", nullptr, &status},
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
  switch (v_.index()) {
    case 1:
      return std::get<1>(v_).Error();
    case 2:
      return std::get<2>(v_).message;
    default:
      return {};
  }
}

TokenExchangeResult ExchangeToken(const platform::Context& ctx, platform::HttpClient* client,
                                  const TokenExchangeRequest& req) {
  platform::HttpClient& http = client ? *client : platform::DefaultHttpClient();

  std::string token(platform::TrimSpace(req.SubjectToken));
  if (token.empty() && !req.SubjectTokenFile.empty()) {
    auto content = platform::ReadWholeFile(req.SubjectTokenFile, kMaxSubjectTokenFileBytes);
    if (!content) return content.error();
    token = std::string(platform::TrimSpace(*content));
  }
  if (token.empty()) return Error{"subject token is required"};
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
  if (!resp) return resp.error();

  if (resp->status >= 200 && resp->status <= 299) {
    TokenExchangeResponse out;
    if (auto e = decodeResponse(resp->body, &out)) return *e;
    if (out.AccessToken.empty()) return Error{"token exchange response did not include access_token"};
    return out;
  }
  TokenExchangeError e;
  e.StatusCode = resp->status;
  e.Body = resp->body;
  decodeError(resp->body, &e);
  e.StatusCode = resp->status;
  return e;
}

}  // namespace zelk::auth
