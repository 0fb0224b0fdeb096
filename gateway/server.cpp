#include "gateway/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace zelk::gateway {

namespace {

using SteadyClock = std::chrono::steady_clock;

// When the request being answered on this thread began.
thread_local SteadyClock::time_point tStart;
thread_local bool tTiming = false;

// A path for the log: escapes as sent, bytes outside printable ASCII as %XX.
std::string logPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) return "-";
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : path) {
    if (c > 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string logMethod(std::string_view m) {
  std::string out;
  for (char c : m) out += (c >= 'A' && c <= 'Z') ? c : '?';
  return out.empty() ? "-" : out;
}

// The bytes of an IP address text, for binding by hand.
bool socketAddress(const std::string& host, int port, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof *ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Why the address cannot be bound: binds a socket of its own and reports
// the error (0 when it can be bound after all).
int bindError(const ListenAddress& a) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!socketAddress(a.host, a.port, &ss, &len)) return EADDRNOTAVAIL;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int err = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

void fillResponse(const Answer& a, httplib::Response& res) {
  res.status = a.status;
  std::string contentType;
  for (const auto& [k, v] : a.headers) {
    if (EqualFold(k, "Content-Type")) {
      contentType = v;
    } else {
      res.set_header(k, v);
    }
  }
  if (!a.body.empty()) res.set_content(a.body, contentType.empty() ? "application/json" : contentType);
}

}  // namespace

std::string ListenAddress::Text() const {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ListenAddress::IsLoopback() const {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string BindFailure(const ListenAddress& a, int err) {
  ListenAddress other = a;
  other.port = a.port != 0 && a.port < 1024 ? 8080 : 0;
  std::string instead = "pass --listen " + other.Text() + (other.port == 0 ? " for any free port" : " instead");
  std::string head = "cannot listen on " + a.Text() + ": ";
  switch (err) {
    case EACCES:
      return head + "permission denied (a port below 1024 needs root or CAP_NET_BIND_SERVICE); " + instead;
    case EADDRINUSE:
      return head + "the address is already in use (is another server running there?); " + instead;
    case EADDRNOTAVAIL: {
      ListenAddress loop{"127.0.0.1", a.port};
      return head + "the address is not one of this machine's; pass --listen " + loop.Text() + " instead";
    }
    default:
      return head + std::strerror(err) + "; " + instead;
  }
}

struct Server::Impl {
  Gateway* gateway = nullptr;
  httplib::Server http;
  std::thread thread;
  LogSink log;
  ListenAddress address;
  std::atomic<int> fd{-1};
  bool stopped = false;

  void answer(const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) {
      // httplib adds the connection's addresses as headers of its own.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    fillResponse(gateway->Handle(r), res);
  }

  // A request whose body the handler reads itself (the library would read a
  // form only up to 8 KiB).
  void answerReading(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    httplib::Request whole = req;
    bool ok = read([&](const char* data, size_t size) {
      whole.body.append(data, size);
      return true;
    });
    if (!ok) {
      std::string_view target = req.target;
      bool tooLarge = res.status == 413;
      fillResponse(Refusal(target.substr(0, target.find('?')), tooLarge ? Fault::kPayloadTooLarge : Fault::kBadRequest,
                           tooLarge ? "the request body is larger than 16 MiB" : "the request body could not be read"),
                   res);
      return;
    }
    answer(whole, res);
  }

  void logLine(const httplib::Request& req, const httplib::Response& res) {
    if (!log) return;
    char time[32] = "-";
    if (tTiming) {
      double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - tStart).count();
      std::snprintf(time, sizeof time, "%.2fms", ms);
    }
    tTiming = false;
    log(logMethod(req.method) + " " + logPath(req.target) + " " + std::to_string(res.status) + " " + time);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

std::string Server::BaseUrl() const {
  ListenAddress a = impl_->address;
  a.port = port_;
  return "http://" + a.Text();
}

void Server::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

platform::Result<std::unique_ptr<Server>> Server::Start(Gateway& gateway, const ListenAddress& address, LogSink log,
                                                       int threads) {
  // A client that goes away while its answer is written must not end the
  // process.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  p->gateway = &gateway;
  p->log = std::move(log);
  p->address = address;
  size_t pool = threads > 0 ? static_cast<size_t>(threads) : 16;
  p->http.new_task_queue = [pool] { return new httplib::ThreadPool(pool); };
  // Exclusive use of the port: SO_REUSEADDR only (a socket left in
  // TIME_WAIT does not block a restart); no SO_REUSEPORT, so that a second
  // server on the same port fails to bind instead of sharing it.
  p->http.set_socket_options([p](socket_t s) {
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    p->fd = s;
  });
  // An answer goes out in more than one write; without this the last one
  // waits for the client's delayed acknowledgement (tens of milliseconds).
  p->http.set_tcp_nodelay(true);
  // One request per connection. A pooled thread serves a connection for as
  // long as it stays open, so kept-alive connections of a few clients would
  // starve the others (and stopping would wait for idle ones); zelk makes
  // one request per process anyway.
  p->http.set_keep_alive_max_count(1);
  p->http.set_read_timeout(10);
  p->http.set_write_timeout(10);
  p->http.set_payload_max_length(kMaxBodyBytes);
  p->http.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    tStart = SteadyClock::now();
    tTiming = true;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [p](const httplib::Request& req, httplib::Response& res) { p->answer(req, res); };
  p->http.Get(".*", handler);
  p->http.Post(".*", handler);
  p->http.Put(".*", handler);
  p->http.Patch(".*", handler);
  p->http.Delete(".*", handler);
  p->http.Options(".*", handler);
  p->http.Post(std::string(kTokenPath),
               [p](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
                 p->answerReading(req, res, read);
               });
  // Answers httplib gives by itself (a malformed request, an unknown
  // method, a body too large) in the gateway's error shape.
  p->http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                    httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string message = "the request is malformed or uses a method the gateway does not serve";
    if (res.status == 413) message = "the request body is larger than 16 MiB";
    if (res.status == 414) message = "the request target is too long";
    std::string_view target = req.target;
    Answer a = Refusal(target.substr(0, target.find('?')), res.status >= 500 ? Fault::kInternal : Fault::kBadRequest,
                       message);
    if (res.status >= 400 && res.status < 500) res.status = 400;
    res.set_content(a.body, "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  p->http.set_logger([p](const httplib::Request& req, const httplib::Response& res) { p->logLine(req, res); });

  int port = address.port;
  if (port == 0) {
    port = p->http.bind_to_any_port(address.host);
    if (port <= 0) return platform::Error{BindFailure(address, bindError(address))};
  } else if (!p->http.bind_to_port(address.host, port)) {
    int err = bindError(address);
    return platform::Error{BindFailure(address, err ? err : EADDRINUSE)};
  }
  // httplib listens with a short backlog; many clients connecting at once
  // would wait for retransmissions.
  if (p->fd >= 0) ::listen(p->fd, SOMAXCONN);
  p->thread = std::thread([p] { p->http.listen_after_bind(); });
  while (!p->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::unique_ptr<Server> server(new Server(std::move(impl)));
  server->port_ = port;
  return server;
}

}  // namespace zelk::gateway
