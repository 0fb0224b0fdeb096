// Test helpers of the gateway's tests: a gateway listening on an ephemeral
// loopback port in the test process, plain HTTP calls to it, and requests
// signed as zelk signs them.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "cli/extension/signedclient/signedclient.h"
#include "cli/internal/platform/context.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/json.h"
#include "gateway/gateway.h"
#include "gateway/seed.h"
#include "gateway/server.h"
#include "gateway/store.h"
#include "tarnel/cli/extension/client/client.h"
#include "tests/support/fake_env.h"

namespace zelk::gateway::testing {

inline constexpr char kToken[] = "tok-test-6d1f";
inline constexpr char kAccessKey[] = "AKTEST0001";
inline constexpr char kSecret[] = "secret/Test+Key==";

// A config that knows one token and one access key.
inline Config TestConfig() {
  Config c;
  c.keys.tokens = {kToken};
  c.keys.accessKeys = {{kAccessKey, kSecret}};
  c.clock = SystemClock;
  return c;
}

class RunningGateway {
 public:
  explicit RunningGateway(Config config = TestConfig(), const std::string& dataPath = "", int threads = 0,
                          const Limits& limits = {}, const std::string& host = "127.0.0.1") {
    auto store = Store::Open(dataPath);
    if (!store) throw std::runtime_error(store.error().message);
    gateway_ = std::make_unique<Gateway>(std::move(config), std::move(*store));
    auto server = Server::Start(
        *gateway_, ListenAddress{host, 0},
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          log_.emplace_back(line);
        },
        threads, limits);
    if (!server) throw std::runtime_error(server.error().message);
    server_ = std::move(*server);
  }
  ~RunningGateway() { Stop(); }

  void Stop() {
    if (server_) server_->Stop();
  }
  // Loads records as --seed does.
  platform::Result<SeedCount> Seed(std::string_view text) {
    auto records = ReadSeed(text, gateway_->routes(), SystemClock());
    if (!records) return records.error();
    return gateway_->Seed(std::move(*records));
  }
  int port() const { return server_->port(); }
  std::string base() const { return server_->BaseUrl(); }
  Gateway& gateway() { return *gateway_; }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  boost::json::value Json() const {
    auto v = platform::ParseJson(body);
    return v ? *v : boost::json::value();
  }
  // The "code" of an error answer, or "".
  std::string ErrorCode() const {
    boost::json::value v = Json();
    if (!v.is_object()) return "";
    const auto* e = v.as_object().if_contains("error");
    if (!e || !e->is_object()) return "";
    const auto* c = e->as_object().if_contains("code");
    return c && c->is_string() ? std::string(c->as_string()) : "";
  }
};

inline httplib::Headers Bearer(const std::string& token = kToken) { return {{"Authorization", "Bearer " + token}}; }

// One request with the target sent exactly as given.
inline HttpReply Call(int port, const std::string& method, const std::string& target, const std::string& body = "",
                      httplib::Headers headers = Bearer(), const std::string& contentType = "application/json") {
  httplib::Client cli("127.0.0.1", port);
  cli.set_url_encode(false);
  cli.set_keep_alive(false);
  httplib::Request req;
  req.method = method;
  req.path = target;
  req.headers = std::move(headers);
  if (!body.empty()) {
    req.body = body;
    req.headers.emplace("Content-Type", contentType);
  }
  auto res = cli.send(req);
  HttpReply r;
  if (!res) return r;
  r.status = res->status;
  r.body = res->body;
  r.headers = res->headers;
  return r;
}

// Sends bytes as they are and returns the whole answer, head included
// (for headers a client library would rewrite).
inline std::string RawCall(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A connection on which a test writes what it likes (framing no client
// library would send, a request in pieces, or never the end of one) and
// reads what comes back. Every read and write gives up after a minute, so
// that a server that never answers fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(int port, const std::string& host = "127.0.0.1") {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval minute{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &minute, sizeof minute);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      len = sizeof *a;
    }
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // false once the server no longer takes bytes.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    std::string out;
    char buf[16384];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // What arrives until text has (or the connection ends).
  std::string ReadUntil(std::string_view text) {
    std::string out;
    char c;
    while (out.find(text) == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
    return out;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The status of a raw answer ("HTTP/1.1 413 ..."), or 0.
inline int RawStatus(std::string_view raw) {
  if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return 0;
  return std::atoi(std::string(raw.substr(9, 3)).c_str());
}

// The body of a raw answer (after its head).
inline std::string RawBody(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  return end == std::string::npos ? "" : raw.substr(end + 4);
}

// A member of a JSON object answer as text ("" when absent or no text).
inline std::string Member(const boost::json::value& v, const char* name) {
  if (!v.is_object()) return "";
  const auto* m = v.as_object().if_contains(name);
  return m && m->is_string() ? std::string(m->as_string()) : "";
}

// How SendSigned signs.
struct Signer {
  const signedclient::Settings* settings = &tarnel::client::kSettings;
  std::string keyId = kAccessKey;
  std::string secret = kSecret;
  std::string service;      // empty: the client's default
  int64_t clockOffset = 0;  // seconds added to the real time
};

// Sends a request signed by zelk's signing client; the status of the
// answer (200 for any success) and its text.
inline std::pair<int, std::string> SendSigned(const RunningGateway& gw, const Signer& s, const std::string& method,
                                              const std::string& path, const std::string& body = "") {
  // The gateway reads the system clock; the signer, that clock moved by the
  // offset, and nothing else of the process's environment.
  zelk::testing::FakeEnv env;
  env.now = platform::DefaultEnv().Now();
  env.now.unixSeconds += s.clockOffset;
  std::unique_ptr<platform::HttpClient> http = platform::NewHttpClient(env);
  signedclient::Client c(*http, env);
  c.BaseURL = gw.base();
  c.Kind = "service-user";
  c.AccessKeyID = s.keyId;
  c.SecretAccessKey = s.secret;
  c.Service = s.service;
  c.Config = s.settings;
  auto r = c.Request(platform::Context::Background().WithTimeout(env.Monotonic(), std::chrono::seconds(10)), method, path, body);
  if (r) return {200, *r};
  const std::string& msg = r.error().message;
  size_t at = msg.find("HTTP ");
  if (at == std::string::npos) return {0, msg};
  return {std::stoi(msg.substr(at + 5)), msg};
}

}  // namespace zelk::gateway::testing
