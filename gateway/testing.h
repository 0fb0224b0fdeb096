// Test helpers of the gateway's tests: a gateway listening on an ephemeral
// loopback port in the test process, plain HTTP calls to it, and requests
// signed as zelk signs them.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "cli/extension/signedclient/signedclient.h"
#include "cli/internal/platform/context.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/json.h"
#include "gateway/gateway.h"
#include "gateway/server.h"
#include "gateway/store.h"
#include "tarnel/cli/extension/client/client.h"

namespace zelk::gateway::testing {

inline constexpr char kToken[] = "tok-test-6d1f";
inline constexpr char kAccessKey[] = "AKTEST0001";
inline constexpr char kSecret[] = "secret/Test+Key==";

// A config that knows one token and one access key.
inline Config TestConfig() {
  Config c;
  c.keys.tokens = {kToken};
  c.keys.accessKeys = {{kAccessKey, kSecret}};
  return c;
}

class RunningGateway {
 public:
  explicit RunningGateway(Config config = TestConfig(), const std::string& dataPath = "", int threads = 0) {
    auto store = Store::Open(dataPath);
    if (!store) throw std::runtime_error(store.error().message);
    gateway_ = std::make_unique<Gateway>(std::move(config), std::move(*store));
    auto server = Server::Start(
        *gateway_, ListenAddress{"127.0.0.1", 0},
        [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          log_.emplace_back(line);
        },
        threads);
    if (!server) throw std::runtime_error(server.error().message);
    server_ = std::move(*server);
  }
  ~RunningGateway() { Stop(); }

  void Stop() {
    if (server_) server_->Stop();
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
  signedclient::Client c;
  c.BaseURL = gw.base();
  c.Kind = "service-user";
  c.AccessKeyID = s.keyId;
  c.SecretAccessKey = s.secret;
  c.Service = s.service;
  c.Config = s.settings;
  int64_t offset = s.clockOffset;
  c.Now = [offset] {
    platform::Timestamp t = platform::DefaultEnv().Now();
    t.unixSeconds += offset;
    return t;
  };
  auto r = c.Request(platform::Context::Background().WithTimeout(std::chrono::seconds(10)), method, path, body);
  if (r) return {200, *r};
  const std::string& msg = r.error().message;
  size_t at = msg.find("HTTP ");
  if (at == std::string::npos) return {0, msg};
  return {std::stoi(msg.substr(at + 5)), msg};
}

}  // namespace zelk::gateway::testing
