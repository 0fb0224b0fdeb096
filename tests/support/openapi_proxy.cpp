#include "tests/support/openapi_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace zelk::testing {

namespace {

// A port no socket holds now, chosen by the system. Another process may
// take it before Prism binds it: the constructor then tries again.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// How long Prism may take to read the document and listen, and how long it
// may run at all.
constexpr auto kStartLimit = std::chrono::seconds(90);
constexpr auto kDeadline = std::chrono::seconds(900);

}  // namespace

std::string PrismProgram() {
  std::string p = std::string(ZELK_SOURCE_DIR) + "/tools/openapi/node_modules/.bin/prism";
  return std::filesystem::exists(p) ? p : "";
}

ValidatingProxy::ValidatingProxy(const std::string& document, const std::string& upstream) {
  std::string prism = PrismProgram();
  if (prism.empty()) {
    throw std::runtime_error("Prism is not installed in tools/openapi: run scripts/deps openapi");
  }
  std::string spec = dir_.file("openapi.json");
  WriteFileOrDie(spec, document);
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = freePort();
    base_ = "http://127.0.0.1:" + std::to_string(port);
    ProcessOptions opts;
    opts.binary = prism;
    opts.env["NODE_ENV"] = "test";
    opts.deadline = kDeadline;
    // Prism is its own upstream (see the header): the requests reach the
    // server through the upstream proxy, with the client's Host.
    prism_ = std::make_unique<Child>(
        std::vector<std::string>{"proxy", spec, base_, "--upstream-proxy", upstream, "--errors", "--host", "127.0.0.1",
                                 "--port", std::to_string(port), "--cors=false", "--multiprocess=false"},
        opts);
    // Prism says so once it listens.
    bool up = prism_->WaitForOutput(
        [](const std::string& out, const std::string& err) {
          return (out + err).find("Prism is listening on") != std::string::npos;
        },
        kStartLimit);
    if (up && accepts(port)) return;
    last = Log();
    prism_.reset();  // killed, with what it started
    if (last.find("EADDRINUSE") == std::string::npos) break;
  }
  throw std::runtime_error("Prism did not start:\n" + last);
}

ValidatingProxy::~ValidatingProxy() = default;

std::string ValidatingProxy::Log() const { return prism_->Out() + prism_->Err(); }

size_t ValidatingProxy::Exchanges() const {
  size_t n = 0;
  for (const std::string& line : lines(Log())) n += line.find("Request received") != std::string::npos;
  return n;
}

std::vector<std::string> ValidatingProxy::Violations() const {
  std::vector<std::string> found;
  std::string request;
  for (const std::string& line : lines(Log())) {
    if (line.find("Request received") != std::string::npos) request = line;
    if (line.find("Violation:") != std::string::npos ||
        line.find("Request terminated with error") != std::string::npos) {
      found.push_back(request + "\n  " + line);
    }
  }
  return found;
}

}  // namespace zelk::testing
