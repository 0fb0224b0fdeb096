// The HTTP client of another build, driven from this test process: the
// Linux tests' loopback servers stay here, and each request goes through the
// Windows program's whole client (portable layer and WinHTTP transport) in
// zelk_http_probe.exe, started through Wine.
//
// The probe reads one request from its input and writes one outcome:
// fields written as "<length>:<bytes>", in a fixed order.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/http.h"

namespace zelk::testing {

class FakeEnv;

inline void PutField(std::string& out, std::string_view v) {
  out += std::to_string(v.size());
  out += ':';
  out += v;
}

// The next field of in, or nullopt when in holds none.
inline std::optional<std::string> TakeField(std::string_view& in) {
  size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  size_t n = 0;
  for (char c : in.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (in.size() - colon - 1 < n) return std::nullopt;
  std::string v(in.substr(colon + 1, n));
  in.remove_prefix(colon + 1 + n);
  return v;
}

// The program that runs requests for the tests: ZELK_TEST_HTTP_PROBE
// (build-windows/zelk_http_probe.exe, started through ZELK_TEST_LAUNCHER),
// or "" when the tests use this build's own client.
inline std::string HttpProbe() {
  const char* p = std::getenv("ZELK_TEST_HTTP_PROBE");
  return p ? p : "";
}

#if !defined(_WIN32)
// A client that sends each request through the probe, with env's variables
// and clock step; env must outlive it.
std::unique_ptr<platform::HttpClient> NewProbeHttpClient(FakeEnv& env, std::string probe);
#endif

// The client the HTTP tests exercise: the probe's when one is named, else
// this build's own on env.
std::unique_ptr<platform::HttpClient> ClientUnderTest(FakeEnv& env);

}  // namespace zelk::testing
