// The gateway's listener: HTTP/1.1 on one address, event-driven (Boost.Asio).
// A few I/O threads (one per core) wait on every connection and read and
// judge requests; a pool of worker threads runs Gateway::Handle and writes
// the answers, so that neither an idle or slow client nor a long request
// holds up any other. Everything a client can make the gateway hold is
// bounded (Limits); one log line per answer (method, path, status, time;
// never a header, a query or a body).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/internal/platform/error.h"
#include "gateway/gateway.h"
#include "gateway/http1.h"

namespace zelk::gateway {

// Receives each log line, without a line feed; called from the server's threads.
using LogSink = std::function<void(std::string_view line)>;

// What a connection may cost, and for how long.
struct Limits {
  MessageLimits message;  // sizes of the request line, header lines, head and body
  // From a connection's start to the end of its request head. A client that
  // sent part of a head by then is answered 408; an idle one is closed.
  std::chrono::milliseconds headTimeout{10'000};
  // A body, and an answer, may take transferGrace; after that they must have
  // moved at least minTransferRate bytes a second on average since they
  // began, or the connection is closed (a body that falls behind is answered
  // 408 first).
  std::chrono::milliseconds transferGrace{10'000};
  size_t minTransferRate = 16 * 1024;
  // After a refusal of a request not read in full, the rest of it is read
  // and dropped for at most this long before closing, so that the client
  // reads the answer instead of a reset connection.
  std::chrono::milliseconds linger{2'000};
  // Stop() lets the answers being made or written finish for this long.
  std::chrono::milliseconds stopGrace{2'000};
  // Open connections, shared evenly by the I/O threads; at a thread's share
  // a new connection closes that thread's oldest one still reading its
  // head, or is closed itself when there is none. Also kept below the
  // process's descriptor limit.
  size_t maxConnections = 4096;
  // Bytes of request bodies held at once, over every connection; a body
  // that would pass it is answered 503.
  size_t bodyMemory = 256 * 1024 * 1024;
  // Threads waiting on connections; 0: one per core, at most 4.
  size_t ioThreads = 0;
};

struct ListenAddress {
  std::string host = "127.0.0.1";  // an IP address (IPv6 without brackets)
  int port = 80;                   // 0: any free port

  // "127.0.0.1:8080", "[::1]:8080".
  std::string Text() const;
  bool IsLoopback() const;
};

class Server {
 public:
  // Binds the address and starts answering on threads of its own: I/O
  // threads for the connections (Limits::ioThreads), `threads` (default 8)
  // for the gateway. When the address
  // cannot be bound, the error is one line saying why and what to pass
  // instead.
  static platform::Result<std::unique_ptr<Server>> Start(Gateway& gateway, const ListenAddress& address,
                                                        LogSink log = nullptr, int threads = 0,
                                                        const Limits& limits = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "http://HOST:PORT" of the bound address.
  std::string BaseUrl() const;
  // Stops accepting and closes every connection that has no answer in the
  // making; those answers are finished for at most Limits::stopGrace, then
  // their connections are closed too. Returns once the worker threads are
  // done (a Handle still running when the grace ends finishes first, its
  // answer unsent).
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Why binding address failed (errno value err), and what to pass instead.
std::string BindFailure(const ListenAddress& address, int err);

}  // namespace zelk::gateway
