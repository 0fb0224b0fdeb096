// The gateway's listener: an HTTP/1.1 server (cpp-httplib) on one address,
// answering every request through a Gateway on a pool of threads, and one
// log line per request (method, path, status, time; never a header, a
// query or a body).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/platform/error.h"
#include "gateway/gateway.h"

namespace zelk::gateway {

// Receives each log line, without a line feed; called from the server's threads.
using LogSink = std::function<void(std::string_view line)>;

// The largest request body accepted.
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

struct ListenAddress {
  std::string host = "127.0.0.1";  // an IP address (IPv6 without brackets)
  int port = 80;                   // 0: any free port

  // "127.0.0.1:8080", "[::1]:8080".
  std::string Text() const;
  bool IsLoopback() const;
};

class Server {
 public:
  // Binds the address and starts answering on threads of its own. When the
  // address cannot be bound, the error is one line saying why and what to
  // pass instead.
  static platform::Result<std::unique_ptr<Server>> Start(Gateway& gateway, const ListenAddress& address,
                                                        LogSink log = nullptr, int threads = 0);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "http://HOST:PORT" of the bound address.
  std::string BaseUrl() const;
  // Stops accepting and waits for the requests being answered.
  void Stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Why binding address failed (errno value err), and what to pass instead.
std::string BindFailure(const ListenAddress& address, int err);

}  // namespace zelk::gateway
