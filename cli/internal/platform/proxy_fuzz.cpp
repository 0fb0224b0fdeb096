// Fuzz target: choosing the proxy of a request from the environment.
//
// Input: fields separated by line feeds: the URL, the proxy (set as both
// HTTP_PROXY and HTTPS_PROXY), NO_PROXY, one more NO_PROXY entry.
//
// Properties: loopback hosts (localhost, names under .localhost, 127/8,
// ::1, each also with a trailing dot) are never proxied; NO_PROXY "*"
// sends everything direct; an empty proxy means direct; a chosen proxy is
// the one set (with "http://" when it names no scheme); an entry added to
// NO_PROXY never sends a direct request through the proxy; letter case in
// NO_PROXY and in the host name changes nothing; the host itself (with or
// without its port) in NO_PROXY sends it direct; and an entry that merely
// ends with the host's text, or the host with another port, changes
// nothing.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/http.h"
#include "fuzz/check.h"
#include "tests/support/fake_env.h"

namespace {

using zelk::platform::ParseUrl;
using zelk::platform::ProxyForUrl;
using zelk::platform::Url;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool isLoopback(std::string hostname) {
  if (!hostname.empty() && hostname.back() == '.') hostname.pop_back();
  if (hostname == "localhost" || hostname.ends_with(".localhost")) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, hostname.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, hostname.c_str(), buf) == 1) {
    static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(buf, buf + 16, kOne) || (std::equal(buf, buf + 12, kMapped) && buf[12] == 127);
  }
  return false;
}

zelk::testing::FakeEnv& env() {
  static zelk::testing::FakeEnv* e = new zelk::testing::FakeEnv;
  return *e;
}

std::string proxyWith(const Url& url, const std::string& noProxy) {
  env().vars["NO_PROXY"] = noProxy;
  return ProxyForUrl(env(), url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  f.resize(4);
  auto url = ParseUrl(f[0]);
  if (!url) return 0;
  const std::string proxy(f[1]);
  if (proxy.find('\0') != std::string::npos) return 0;  // no environment holds one
  env().vars = {{"HTTP_PROXY", proxy}, {"HTTPS_PROXY", proxy}};
  const std::string noProxy(f[2]), extra(f[3]);
  if (noProxy.find('\0') != std::string::npos || extra.find('\0') != std::string::npos) return 0;

  const std::string chosen = proxyWith(*url, noProxy);
  const std::string unrestricted = proxyWith(*url, "");
  const std::string hostname = url->hostname();
  if (isLoopback(hostname)) FUZZ_CHECK(unrestricted.empty(), "a loopback host goes through the proxy");
  if (proxy.empty()) FUZZ_CHECK(unrestricted.empty(), "an empty proxy is used");
  if (!unrestricted.empty()) {
    const std::string want = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    FUZZ_CHECK(unrestricted == want, "the proxy chosen is not the one set");
  }
  FUZZ_CHECK(chosen.empty() || chosen == unrestricted, "NO_PROXY chose another proxy");
  FUZZ_CHECK(proxyWith(*url, "*").empty(), "NO_PROXY=* does not send everything direct");
  if (chosen.empty()) {
    FUZZ_CHECK(proxyWith(*url, noProxy + "," + extra).empty(), "an entry added to NO_PROXY sends through the proxy");
    FUZZ_CHECK(proxyWith(*url, extra + "," + noProxy).empty(),
               "an entry put first in NO_PROXY sends through the proxy");
  }
  FUZZ_CHECK(proxyWith(*url, upper(noProxy)) == chosen, "letter case in NO_PROXY matters");
  auto shouting = ParseUrl(upper(f[0].substr(0, f[0].find_first_of("/?#", f[0].find("//") + 2))));
  if (shouting && url->rawPath.empty() && url->rawQuery.empty() && url->fragment.empty()) {
    FUZZ_CHECK(ProxyForUrl(env(), *shouting) == chosen, "letter case in the host name matters");
  }

  // The host named in NO_PROXY, as written in the URL (with its port, if
  // any) or alone. Names holding a list separator or blanks cannot be named.
  if (hostname.empty() || hostname.find_first_of(", \t") != std::string::npos || unrestricted.empty()) return 0;
  const bool v6 = url->host.starts_with("[");
  FUZZ_CHECK(proxyWith(*url, url->host).empty(), "the host with its port in NO_PROXY still goes through the proxy");
  FUZZ_CHECK(proxyWith(*url, v6 ? "[" + hostname + "]" : hostname).empty(),
             "the host in NO_PROXY still goes through the proxy");
  std::string port = url->port();
  if (port.empty()) port = url->scheme == "https" ? "443" : "80";
  const std::string otherPort = port == "1" ? "2" : "1";
  FUZZ_CHECK(!proxyWith(*url, (v6 ? "[" + hostname + "]" : hostname) + ":" + otherPort).empty(),
             "the host with another port in NO_PROXY sends it direct");
  FUZZ_CHECK(!proxyWith(*url, "zz" + hostname).empty(), "a name that merely ends with the host's text matches it");
  return 0;
}
