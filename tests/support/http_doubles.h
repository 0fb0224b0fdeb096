// Stand-ins for the HTTP client: one that records requests and answers from
// a field, and one that sends requests for one base URL to another (a
// loopback server) through a given client or one of its own.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/internal/platform/http.h"
#include "tests/support/fake_env.h"

namespace zelk::testing {

class RecordingHttp : public platform::HttpClient {
 public:
  explicit RecordingHttp(platform::Result<platform::HttpResponse> answer = platform::HttpResponse{200, "{}"})
      : answer(std::move(answer)) {}

  platform::Result<platform::HttpResponse> Do(const platform::Context& ctx,
                                              const platform::HttpRequest& req) override {
    requests.push_back(req);
    contexts.push_back(ctx);
    return answer;
  }

  platform::Result<platform::HttpResponse> answer;
  std::vector<platform::HttpRequest> requests;
  std::vector<platform::Context> contexts;
};

// A request's headers as (name, value) pairs, in the order they were set.
inline std::vector<std::pair<std::string, std::string>> HeadersOf(const platform::HttpRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers) out.emplace_back(h.name, h.value);
  return out;
}

// Sends through `through`, or through a client of its own over an empty
// FakeEnv (no proxies, nothing of the process's environment).
class Redirecting : public platform::HttpClient {
 public:
  Redirecting(std::string from, std::string to, platform::HttpClient& through)
      : from_(std::move(from)), to_(std::move(to)), through_(through) {}
  Redirecting(std::string from, std::string to)
      : from_(std::move(from)), to_(std::move(to)), own_(platform::NewHttpClient(env_)), through_(*own_) {}

  platform::Result<platform::HttpResponse> Do(const platform::Context& ctx,
                                              const platform::HttpRequest& req) override {
    platform::HttpRequest copy = req;
    if (copy.url.starts_with(from_)) {
      copy.url = to_ + copy.url.substr(from_.size());
      copy.parsedUrl.reset();
    }
    return through_.Do(ctx, copy);
  }

 private:
  std::string from_, to_;
  FakeEnv env_;
  std::unique_ptr<platform::HttpClient> own_;
  platform::HttpClient& through_;
};

}  // namespace zelk::testing
