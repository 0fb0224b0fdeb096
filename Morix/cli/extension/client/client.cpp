/*
 * Sends Morix REST requests. Request forwards to doRequest, which checks the base URL and token,
 * builds one HTTP request with fixed headers and sends it through the shared HttpClient. A 2xx
 * answer yields its body, and any other status yields APIError's text.
 */
#include "Morix/cli/extension/client/client.h"

#include "cli/internal/platform/text.h"
#include "cli/internal/platform/url.h"

namespace zelk::morix::client {

using platform::Error;
using platform::Result;

std::string APIError::Error() const {
  if (platform::IsBlank(Body)) return "morix request failed: HTTP " + std::to_string(StatusCode);
  return "morix request failed: HTTP " + std::to_string(StatusCode) + ": " + Body;
}

Result<std::string> Client::Request(const platform::Context& ctx, std::string_view method, std::string_view path,
                                    std::string_view body) const {
  return doRequest(ctx, method, path, body);
}

Result<std::string> Client::doRequest(const platform::Context& ctx, std::string_view method, std::string_view path,
                                      std::string_view body) const {
  // Both values are checked before anything is built, so a blank value fails without sending. The
  // base URL is tested first, so when both are blank its message wins.
  if (platform::IsBlank(BaseURL)) return Error{"Morix API base URL is required"};
  if (platform::IsBlank(BearerToken)) return Error{"human bearer token is required"};
  platform::HttpRequest req;
  if (auto bad = req.SetUrl(platform::JoinUrl(BaseURL, path))) return *bad;
  req.method = std::string(method);
  // An empty body leaves has_body false, and the Content-Type header below is left out.
  if (!body.empty()) {
    req.has_body = true;
    req.body = std::string(body);
  }
  req.SetHeader("Authorization", "Bearer " + BearerToken);
  req.SetHeader("Accept", "application/json");
  req.SetHeader("User-Agent", "zelk-cli");
  if (!body.empty()) req.SetHeader("Content-Type", "application/json");
  if (!SessionContextID.empty()) req.SetHeader("X-Session-Context-Id", SessionContextID);

  auto resp = HTTP.Do(ctx, req);
  if (!resp) return resp.error();

  if (resp->status >= 200 && resp->status <= 299) {
    // A whitespace-only 2xx body, such as " \r\n\t", comes back as "" rather than as the
    // whitespace.
    if (platform::IsBlank(resp->body)) return std::string();
    return std::move(resp->body);
  }
  return Error{APIError{resp->status, std::move(resp->body)}.Error()};
}

Client clientFromRuntime(const extension::Runtime& rt) {
  return Client{rt.Profile.APIBaseURL, rt.Credential.BearerToken, rt.Credential.SessionContextID, rt.HTTP};
}

}  // namespace zelk::morix::client
