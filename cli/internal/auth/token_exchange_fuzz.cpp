// Fuzz target: the token exchange reading arbitrary answers of the token
// endpoint, through an HTTP client that answers with the input.
//
// Input: byte 0 picks the HTTP status, the rest is the answer's body.
//
// Properties: a success carries an access token and comes only from a 2xx
// answer; a refusal (any other status) keeps the status and the body as
// they came (unless a JSON answer names a body of its own) and its message is "token exchange failed: HTTP <status>",
// followed by the answer's error code when there is one; no message ever
// holds the subject token unless the answer itself did; the request is the
// same whatever comes back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/internal/auth/token_exchange.h"
#include "cli/internal/platform/json.h"
#include "fuzz/check.h"

namespace {

constexpr std::string_view kSubject = "fuzz-subject-token-Zq7";
constexpr int kStatuses[] = {200, 201, 204, 299, 300, 302, 400, 401, 403, 404, 429, 500, 503, 100, 0, 999};

class AnsweringClient : public zelk::platform::HttpClient {
 public:
  int status = 200;
  std::string body;
  int calls = 0;
  zelk::platform::HttpRequest seen;

  zelk::platform::Result<zelk::platform::HttpResponse> Do(const zelk::platform::Context&,
                                                          const zelk::platform::HttpRequest& req) override {
    ++calls;
    seen = req;
    return zelk::platform::HttpResponse{status, body};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  AnsweringClient http;
  http.status = kStatuses[data[0] % std::size(kStatuses)];
  http.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

  zelk::auth::TokenExchangeRequest req;
  req.BaseURL = "http://127.0.0.1:9//";
  req.SubjectToken = std::string(kSubject);
  req.Audience = "morix-token-exchange";
  const auto result = zelk::auth::ExchangeToken(zelk::platform::Context::Background(), http, req);

  FUZZ_CHECK(http.calls == 1, "not exactly one request");
  FUZZ_CHECK(http.seen.method == "POST" && http.seen.url == "http://127.0.0.1:9/oauth2/token",
             "the request went elsewhere");
  FUZZ_CHECK(http.seen.body.find("&subject_token=" + std::string(kSubject) + "&") != std::string::npos,
             "the subject token is not in the form");

  const bool success = http.status >= 200 && http.status <= 299;
  const bool echoed = http.body.find(kSubject) != std::string::npos;
  if (result.ok()) {
    FUZZ_CHECK(success, "a success from a refusal");
    FUZZ_CHECK(!result->AccessToken.empty(), "a success without an access token");
    return 0;
  }
  const std::string message = result.message();
  FUZZ_CHECK(!message.empty(), "a failure without a message");
  FUZZ_CHECK(echoed || message.find(kSubject) == std::string::npos, "the message holds the subject token");
  const zelk::auth::TokenExchangeError* refusal = result.exchangeError();
  if (success) {
    FUZZ_CHECK(refusal == nullptr, "a 2xx answer taken as a refusal");
    return 0;
  }
  FUZZ_CHECK(refusal != nullptr, "a refusal not reported as one");
  FUZZ_CHECK(refusal->StatusCode == http.status, "the refusal's status is not the answer's");
  // A JSON object may name a body of its own; any other answer is the body.
  auto decoded = zelk::platform::ParseJson(http.body);
  if (!decoded.ok() || !decoded->is_object()) {
    FUZZ_CHECK(refusal->Body == http.body, "the refusal's body is not the answer's");
  }
  const std::string want = "token exchange failed: HTTP " + std::to_string(http.status) +
                           (refusal->ErrorCode.empty() ? "" : " " + refusal->ErrorCode);
  FUZZ_CHECK(message == want, "the refusal's message has another form");
  return 0;
}
