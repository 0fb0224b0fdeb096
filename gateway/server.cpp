#include "gateway/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace zelk::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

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

// The most bytes one wake of a connection reads before others get their
// turn.
constexpr size_t kReadTurn = 1024 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

class Connection;

struct Server::Impl {
  Gateway* gateway = nullptr;
  LogSink log;
  ListenAddress address;
  Limits limits;
  size_t maxConnections = 0;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::steady_timer stopTimer{io};
  // Keeps the I/O thread running while a worker may still hand it an answer.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> running{io.get_executor()};
  std::unique_ptr<asio::thread_pool> workers;
  std::thread ioThread;

  // The I/O thread's alone:
  std::list<Connection*> connections;  // every open one
  std::list<Connection*> heads;        // those still reading their head, oldest first
  size_t bodyBytes = 0;                // bytes of bodies held, over every connection
  bool stopping = false;
  std::array<char, 64 * 1024> scratch{};

  std::mutex stopMu;
  bool stopped = false;

  void accept();
  void admit(tcp::socket socket);
  void beginStop();
  void forget(Connection* c);
  void finishStop();
  // Closes the connection that has waited longest for its head; false when
  // there is none.
  bool evictOldest();
};

// One client connection, on the I/O thread but while its request is with a
// worker. Owned by the handlers waiting on it (shared_from_this).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket)
      : srv_(server), socket_(std::move(socket)), timer_(server.io), reader_(server.limits.message) {}

  void Start();
  void Close();
  // An answer is being made or written for it.
  bool InFlight() const { return phase_ == Phase::kHandling || phase_ == Phase::kWriting; }

  std::list<Connection*>::iterator self;  // in Impl::connections
  std::list<Connection*>::iterator head;  // in Impl::heads, while inHeads
  bool inHeads = false;

 private:
  enum class Phase { kHead, kBody, kHandling, kWriting, kLingering, kClosed };

  void waitReadable();
  void onReadable();
  bool feed(std::string_view bytes);
  bool headDone();
  void dispatch();
  void answered(Answer a);
  void refuse(Fault f, const std::string& message);
  void startAnswer(Answer a);
  void writeSome();
  void written();
  void linger();
  void armTimer(SteadyClock::time_point at);
  void onTimer();
  void leaveHeads();
  void releaseBody();
  SteadyClock::time_point transferDeadline(size_t moved) const;

  Server::Impl& srv_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  RequestReader reader_;
  Phase phase_ = Phase::kHead;
  SteadyClock::time_point started_;
  SteadyClock::time_point transferStart_;  // of the body, or of the answer
  SteadyClock::time_point answerStart_;    // for the log line
  size_t heldBody_ = 0;                    // counted in Impl::bodyBytes
  bool whole_ = false;                     // the request was read in full, nothing after it
  bool headRequest_ = false;
  std::string method_, target_;  // for the log line, kept when the request goes to a worker
  std::string out_;              // the answer's head
  std::string body_;             // and its body
  size_t sent_ = 0;
  int status_ = 0;
  bool waiting_ = false;  // for the socket to be readable
};

void Connection::Start() {
  started_ = SteadyClock::now();
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
  srv_.heads.push_back(this);
  head = std::prev(srv_.heads.end());
  inHeads = true;
  armTimer(started_ + srv_.limits.headTimeout);
  waitReadable();
}

void Connection::waitReadable() {
  if (waiting_) return;  // one wait at a time, whatever the phase that asked for it
  waiting_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    self->waiting_ = false;
    if (!ec) self->onReadable();
  });
}

// Reads what has arrived, until the socket has no more (its readiness is
// reported once per arrival) or the request is whole; a client sending fast
// gets one turn of kReadTurn bytes, then the others theirs.
void Connection::onReadable() {
  size_t turn = 0;
  while (phase_ == Phase::kHead || phase_ == Phase::kBody || phase_ == Phase::kLingering) {
    if (turn >= kReadTurn) {
      asio::post(srv_.io, [self = shared_from_this()] { self->onReadable(); });
      return;
    }
    error_code ec;
    size_t n = socket_.read_some(asio::buffer(srv_.scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      waitReadable();
      return;
    }
    if (ec || n == 0) {
      // The client went away, or finished sending without a whole request.
      Close();
      return;
    }
    turn += n;
    if (phase_ == Phase::kLingering) continue;
    if (!feed(std::string_view(srv_.scratch.data(), n))) return;
    if (phase_ == Phase::kBody) armTimer(transferDeadline(reader_.BodyBytes()));
  }
}

// Gives the bytes to the reader; false once reading stops (a refusal, or the
// request went to a worker).
bool Connection::feed(std::string_view bytes) {
  while (true) {
    size_t before = reader_.BodyBytes();
    size_t used = reader_.Feed(bytes);
    size_t grown = reader_.BodyBytes() - before;
    heldBody_ += grown;
    srv_.bodyBytes += grown;
    bytes.remove_prefix(used);
    if (grown > 0 && srv_.bodyBytes > srv_.limits.bodyMemory) {
      refuse(Fault::kUnavailable, "the gateway is receiving too many request bodies at once; retry shortly");
      return false;
    }
    switch (reader_.stage()) {
      case RequestReader::Stage::kHead:
      case RequestReader::Stage::kBody:
        return true;
      case RequestReader::Stage::kFailed:
        refuse(reader_.fault(), reader_.reason());
        return false;
      case RequestReader::Stage::kHeadDone:
        if (!headDone()) return false;
        continue;
      case RequestReader::Stage::kDone:
        whole_ = bytes.empty();
        dispatch();
        return false;
    }
  }
}

// The head is accepted: the body follows, with "100 Continue" first for a
// client that waits for it.
bool Connection::headDone() {
  leaveHeads();
  reader_.ReadBody();
  if (reader_.stage() != RequestReader::Stage::kBody) return true;
  phase_ = Phase::kBody;
  transferStart_ = SteadyClock::now();
  armTimer(transferDeadline(0));
  if (reader_.ExpectsContinue()) {
    // The first bytes written on the connection: the socket's buffer takes them.
    ssize_t n = ::send(socket_.native_handle(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(kContinue.size())) {
      Close();
      return false;
    }
  }
  return true;
}

void Connection::dispatch() {
  leaveHeads();
  phase_ = Phase::kHandling;
  timer_.cancel();
  answerStart_ = SteadyClock::now();
  method_ = reader_.method();
  target_ = reader_.target();
  headRequest_ = method_ == "HEAD";
  asio::post(*srv_.workers, [self = shared_from_this(), request = reader_.TakeRequest()]() mutable {
    Answer a;
    try {
      a = self->srv_.gateway->Handle(request);
    } catch (const std::exception& e) {
      a = Failure(Fault::kInternal, std::string("the gateway failed: ") + e.what());
    } catch (...) {
      a = Failure(Fault::kInternal, "the gateway failed");
    }
    request = Request();
    asio::post(self->srv_.io, [self, a = std::move(a)]() mutable { self->answered(std::move(a)); });
  });
}

void Connection::answered(Answer a) {
  releaseBody();
  if (phase_ != Phase::kHandling) return;  // closed meanwhile
  startAnswer(std::move(a));
}

void Connection::refuse(Fault f, const std::string& message) {
  answerStart_ = SteadyClock::now();
  method_ = reader_.method();
  target_ = reader_.target();
  headRequest_ = method_ == "HEAD";
  whole_ = false;
  std::string_view rawPath = std::string_view(target_).substr(0, target_.find('?'));
  startAnswer(Refusal(rawPath, f, message));
}

void Connection::startAnswer(Answer a) {
  leaveHeads();
  releaseBody();
  phase_ = Phase::kWriting;
  status_ = a.status;
  out_ = AnswerHead(a, SystemClock());
  if (AnswerHasBody(a, headRequest_)) body_ = std::move(a.body);
  sent_ = 0;
  transferStart_ = SteadyClock::now();
  armTimer(transferDeadline(0));
  writeSome();
}

void Connection::writeSome() {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body_)};
  size_t skip = sent_;
  for (auto& b : buffers) {
    size_t n = std::min(skip, b.size());
    b += n;
    skip -= n;
  }
  socket_.async_write_some(buffers, [self = shared_from_this()](const error_code& ec, size_t n) {
    if (self->phase_ != Phase::kWriting) return;
    if (ec) {
      self->Close();
      return;
    }
    self->sent_ += n;
    if (self->sent_ < self->out_.size() + self->body_.size()) {
      self->armTimer(self->transferDeadline(self->sent_));
      self->writeSome();
    } else {
      self->written();
    }
  });
}

void Connection::written() {
  if (srv_.log) {
    double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - answerStart_).count();
    char time[32];
    std::snprintf(time, sizeof time, "%.2fms", ms);
    srv_.log(logMethod(method_) + " " + logPath(target_) + " " + std::to_string(status_) + " " + time);
  }
  out_ = std::string();
  body_ = std::string();
  // Bytes the client sent after its request would make closing reset the
  // connection.
  int pending = 0;
  if (whole_ && ::ioctl(socket_.native_handle(), FIONREAD, &pending) == 0 && pending > 0) whole_ = false;
  if (whole_ || srv_.stopping) {
    Close();
  } else {
    linger();
  }
}

// What is left of a refused request is read and dropped after the answer
// (with our side of the connection shut), so that closing does not reset
// the connection before the client has read the answer.
void Connection::linger() {
  phase_ = Phase::kLingering;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  armTimer(SteadyClock::now() + srv_.limits.linger);
  onReadable();
}

SteadyClock::time_point Connection::transferDeadline(size_t moved) const {
  const Limits& l = srv_.limits;
  auto allowed = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(static_cast<double>(moved) / static_cast<double>(std::max<size_t>(1, l.minTransferRate))));
  return transferStart_ + l.transferGrace + allowed;
}

void Connection::armTimer(SteadyClock::time_point at) {
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->onTimer();
  });
}

void Connection::onTimer() {
  // A deadline moved while this wait was already ending.
  if (SteadyClock::now() < timer_.expiry()) return;
  switch (phase_) {
    case Phase::kHead:
      if (reader_.Started()) {
        refuse(Fault::kRequestTimeout, "the request head did not arrive in the time allowed");
      } else {
        Close();
      }
      return;
    case Phase::kBody:
      refuse(Fault::kRequestTimeout, "the request body arrived too slowly");
      return;
    case Phase::kWriting:
    case Phase::kLingering:
      Close();
      return;
    case Phase::kHandling:
    case Phase::kClosed:
      return;
  }
}

void Connection::leaveHeads() {
  if (!inHeads) return;
  srv_.heads.erase(head);
  inHeads = false;
}

void Connection::releaseBody() {
  srv_.bodyBytes -= heldBody_;
  heldBody_ = 0;
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  // A request with a worker keeps its body until the worker is done.
  if (phase_ != Phase::kHandling) releaseBody();
  phase_ = Phase::kClosed;
  leaveHeads();
  error_code ec;
  timer_.cancel();
  socket_.close(ec);
  srv_.forget(this);
}

void Server::Impl::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors: make room, or wait a moment.
      if (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM) {
        if (!evictOldest()) {
          acceptRetry.expires_after(std::chrono::milliseconds(50));
          acceptRetry.async_wait([this](const error_code& e) {
            if (!e && !stopping) accept();
          });
          return;
        }
      }
      accept();
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void Server::Impl::admit(tcp::socket socket) {
  if (connections.size() >= maxConnections && !evictOldest()) {
    error_code ec;
    socket.close(ec);
    return;
  }
  auto c = std::make_shared<Connection>(*this, std::move(socket));
  connections.push_back(c.get());
  c->self = std::prev(connections.end());
  c->Start();
}

bool Server::Impl::evictOldest() {
  if (heads.empty()) return false;
  heads.front()->Close();
  return true;
}

void Server::Impl::forget(Connection* c) {
  connections.erase(c->self);
  if (stopping && connections.empty()) finishStop();
}

void Server::Impl::beginStop() {
  stopping = true;
  error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  std::vector<Connection*> idle;
  for (Connection* c : connections) {
    if (!c->InFlight()) idle.push_back(c);
  }
  for (Connection* c : idle) c->Close();
  if (connections.empty()) {
    finishStop();
    return;
  }
  stopTimer.expires_after(limits.stopGrace);
  stopTimer.async_wait([this](const error_code& e) {
    if (e) return;
    std::vector<Connection*> rest(connections.begin(), connections.end());
    for (Connection* c : rest) c->Close();
    finishStop();
  });
}

void Server::Impl::finishStop() {
  stopTimer.cancel();
  running.reset();
}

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

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

std::string Server::BaseUrl() const {
  ListenAddress a = impl_->address;
  a.port = port_;
  return "http://" + a.Text();
}

void Server::Stop() {
  Impl* p = impl_.get();
  std::lock_guard<std::mutex> lock(p->stopMu);
  if (p->stopped) return;
  p->stopped = true;
  asio::post(p->io, [p] { p->beginStop(); });
  if (p->ioThread.joinable()) p->ioThread.join();
  p->workers->join();
}

platform::Result<std::unique_ptr<Server>> Server::Start(Gateway& gateway, const ListenAddress& address, LogSink log,
                                                       int threads, const Limits& limits) {
  // A client that goes away while its answer is written must not end the
  // process.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  p->gateway = &gateway;
  p->log = std::move(log);
  p->address = address;
  p->limits = limits;
  // Room for the descriptors the gateway needs besides its connections
  // (the data file and its journal, the standard streams, the listener).
  p->maxConnections = std::max<size_t>(1, limits.maxConnections);
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    size_t room = nofile.rlim_cur > 64 ? static_cast<size_t>(nofile.rlim_cur) - 64 : 1;
    p->maxConnections = std::min(p->maxConnections, room);
  }

  error_code ec;
  asio::ip::address ip = asio::ip::make_address(address.host, ec);
  if (ec) return platform::Error{BindFailure(address, EADDRNOTAVAIL)};
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(address.port));
  p->acceptor.open(endpoint.protocol(), ec);
  if (ec) return platform::Error{BindFailure(address, ec.value())};
  // Exclusive use of the port: SO_REUSEADDR only (a socket left in
  // TIME_WAIT does not block a restart); no SO_REUSEPORT, so that a second
  // server on the same port fails to bind instead of sharing it.
  p->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  p->acceptor.bind(endpoint, ec);
  if (ec) return platform::Error{BindFailure(address, ec.value())};
  // A long backlog: many clients connecting at once do not wait for
  // retransmissions.
  p->acceptor.listen(SOMAXCONN, ec);
  if (ec) return platform::Error{BindFailure(address, ec.value())};
  p->acceptor.non_blocking(true, ec);
  int port = p->acceptor.local_endpoint(ec).port();

  p->workers = std::make_unique<asio::thread_pool>(threads > 0 ? static_cast<size_t>(threads) : 8);
  p->accept();
  p->ioThread = std::thread([p] { p->io.run(); });

  std::unique_ptr<Server> server(new Server(std::move(impl)));
  server->port_ = port;
  return server;
}

}  // namespace zelk::gateway
