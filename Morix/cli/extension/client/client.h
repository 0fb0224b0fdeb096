// The identity service's REST client: one bearer-authorised request per
// command, answered by raw JSON bytes or an error.
#pragma once

#include <string>
#include <string_view>

#include "cli/extension/registry.h"
#include "cli/internal/platform/context.h"
#include "cli/internal/platform/error.h"
#include "cli/internal/platform/http.h"

namespace zelk::morix::client {

// An answer outside 200..299.
struct APIError {
  int StatusCode = 0;  // "status_code"
  std::string Body;    // "body", the answer exactly as received

  std::string Error() const;
};

// The error of a successful answer that is not JSON. The engine tests this
// while it prints the answer (ops::Settings::nonJsonAnswer), so that the
// answer is read once.
inline constexpr std::string_view kNonJsonAnswer = "Morix returned non-JSON response";

// Made afresh for every command from the Runtime; holds copies only.
struct Client {
  std::string BaseURL;
  std::string BearerToken;
  std::string SessionContextID;
  platform::HttpClient& HTTP;  // shared, not owned

  // Sends one request. path starts with "/" and is already escaped; an empty
  // body sends none. The result is the answer's bytes exactly as received,
  // or "" for an empty answer (whether they are JSON is judged by whoever
  // reads them: kNonJsonAnswer). An answer outside 200..299 fails with
  // APIError's text; transport errors come back unchanged.
  platform::Result<std::string> Request(const platform::Context& ctx, std::string_view method, std::string_view path,
                                        std::string_view body) const;

 private:
  platform::Result<std::string> doRequest(const platform::Context& ctx, std::string_view method, std::string_view path,
                                          std::string_view body) const;
};

// The base URL, bearer token, session context id and HTTP client of the
// invocation; nothing else of the credential is looked at.
Client clientFromRuntime(const extension::Runtime& rt);

}  // namespace zelk::morix::client
