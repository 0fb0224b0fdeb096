// The cost of signing one request with ZELK-HMAC-SHA256: the whole client
// path of a signed command without the network (headers, canonical request,
// key derivation, signature), and its parts.
//
//   zelk_perftests --benchmark_filter=Signed
#include "cli/extension/signedclient/signedclient.h"

#include <cstdlib>
#include <benchmark/benchmark.h>

#include <string>

#include "cli/cmd/zelk/extensions.h"
#include "tests/support/fake_env.h"

namespace zelk::signedclient {
namespace {

// Answers every request at once, keeping nothing.
class NullHttp : public platform::HttpClient {
 public:
  platform::Result<platform::HttpResponse> Do(const platform::Context&, const platform::HttpRequest& req) override {
    benchmark::DoNotOptimize(req.headers.data());
    return platform::HttpResponse{200, "{}"};
  }
};

Client serviceUser(platform::HttpClient& http) {
  static zelk::testing::FakeEnv env;  // signs at 2024-02-29T23:59:58Z
  env.now.unixSeconds = 1709251198;
  Client c(http, env);
  c.BaseURL = "https://api.morix.example";
  c.Kind = std::string(kServiceUser);
  c.AccessKeyID = "AKZELKEXAMPLE0001";
  c.SecretAccessKey = "s3cr3t/Key+Example==";
  c.Region = "eu-west-3";
  for (const extension::Extension& row : extension::BuiltinExtensions()) {
    if (row.name == "marketplace") c.Config = row.signing;
  }
  // Without the settings every request would stop at their check, and the
  // benchmark would time that.
  if (c.Config == nullptr) std::abort();
  return c;
}

// A marketplace body operation as the engine sends it.
void BM_SignedRequest(benchmark::State& state) {
  NullHttp http;
  const Client c = serviceUser(http);
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  const HeaderMap extra{{"Idempotency-Key", "zelk-cli-0123456789abcdef0123456789abcdef"}};
  for (auto _ : state) {
    auto r = c.Request(platform::Context::Background(), "POST", "/v1/entitlements/requests?b=2&a=1", body, &extra);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SignedRequest)->Arg(64)->Arg(64 << 10)->Unit(benchmark::kMicrosecond);

void BM_SignedSignOnly(benchmark::State& state) {
  NullHttp http;
  const Client c = serviceUser(http);
  auto url = platform::ParseUrl("https://api.morix.example/twins/v1/t-1");
  for (auto _ : state) {
    platform::HttpRequest req;
    req.method = "GET";
    c.signZELKHMAC(req, *url, "");
    benchmark::DoNotOptimize(req.headers.data());
  }
}
BENCHMARK(BM_SignedSignOnly)->Unit(benchmark::kMicrosecond);

void BM_SignedDeriveKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(deriveSigningKey("s3cr3t/Key+Example==", "20240229", "eu-west-3", "tarnel"));
  }
}
BENCHMARK(BM_SignedDeriveKey)->Unit(benchmark::kMicrosecond);

void BM_SignedCanonicalRequest(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(canonicalRequest("POST", "/v1/entitlements/requests", "b=2&a=1&a=0", "api.morix.example",
                                              "20240229T235958Z",
                                              "4491e2d1646fb9bea7c97b27cf0015c1be93f9e351ce659a659a615f19d3d8ec"));
  }
}
BENCHMARK(BM_SignedCanonicalRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelk::signedclient
