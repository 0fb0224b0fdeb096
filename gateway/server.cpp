#include "gateway/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "cli/internal/platform/error.h"

namespace zelk::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// A path for the log: escapes as sent, bytes outside printable ASCII as %XX.
std::string logPath(std::string_view path) {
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
struct Loop;

struct Server::Impl {
  Gateway* gateway = nullptr;
  LogSink log;
  ListenAddress address;
  Limits limits;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<asio::thread_pool> workers;
  std::atomic<size_t> bodyBytes{0};  // bytes of bodies held, over every connection

  std::mutex stopMu;
  bool stopped = false;
};

// One I/O thread and the connections it waits on. Each loop accepts on its
// own copy of the listening socket (whichever is free takes the next
// connection), and keeps its connections to the end: nothing of a loop is
// shared with another.
struct Loop {
  explicit Loop(Server::Impl& s) : srv(s) {}

  Server::Impl& srv;
  size_t maxConnections = 0;  // this loop's share of Limits::maxConnections
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::steady_timer stopTimer{io};
  // The head deadline of the oldest connection still reading its head:
  // every head has the same time from its connection's start, so one timer
  // serves them all, in the order of `heads`.
  asio::steady_timer headTimer{io};
  bool headTimerArmed = false;
  // Keeps the thread running while a worker may still hand it an answer.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> running{io.get_executor()};
  std::thread thread;

  std::list<Connection*> connections;  // every open one
  std::list<Connection*> heads;        // those still reading their head, oldest first
  bool stopping = false;
  std::array<char, 64 * 1024> scratch{};

  void accept();
  void admit(tcp::socket socket);
  void armHeadTimer();
  void headDeadline();
  void beginStop();
  void forget(Connection* c);
  void finishStop();
  // Closes the connection that has waited longest for its head; false when
  // there is none.
  bool evictOldest();
};

// One client connection. It lives on the I/O thread, but from the moment
// its request goes to a worker until the worker has made and written the
// answer (and closed the connection when that is all). Owned by the
// handlers waiting on it and the worker's task (shared_from_this).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Loop& loop, tcp::socket socket)
      : loop_(loop),
        srv_(loop.srv),
        socket_(std::move(socket)),
        timer_(loop.io),
        reader_(loop.srv.limits.message) {}

  void Start();
  void Close();
  // The head did not arrive in time.
  void HeadTimedOut();
  SteadyClock::time_point started() const { return started_; }
  // An answer is being made or written for it.
  bool InFlight() const { return phase_ == Phase::kHandling || phase_ == Phase::kWriting; }

  std::list<Connection*>::iterator self;  // in Loop::connections
  std::list<Connection*>::iterator head;  // in Loop::heads, while inHeads
  bool inHeads = false;

 private:
  enum class Phase { kHead, kBody, kHandling, kWriting, kLingering, kClosed };

  void waitReadable();
  void onReadable();
  bool feed(std::string_view bytes);
  bool headDone();
  void dispatch();
  void answered(bool ok, bool closed);
  void refuse(Fault f, const std::string& message);
  void startAnswer(Answer a);
  void prepare(Answer a);
  bool writeNow();
  bool allSent() const;
  bool morePending();
  void continueWriting();
  void logLine();
  void writeSome();
  std::array<asio::const_buffer, 2> pending() const;
  void written();
  void linger();
  void armTimer(SteadyClock::time_point at);
  void cancelTimer();
  void onTimer();
  void leaveHeads();
  void releaseBody();
  SteadyClock::time_point transferDeadline(size_t moved) const;

  Loop& loop_;
  Server::Impl& srv_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  RequestReader reader_;
  Phase phase_ = Phase::kHead;
  SteadyClock::time_point started_;
  SteadyClock::time_point transferStart_;  // of the body, or of the answer
  SteadyClock::time_point answerStart_;    // for the log line
  size_t heldBody_ = 0;                    // counted in Server::Impl::bodyBytes
  bool whole_ = false;                     // the request was read in full, nothing after it
  bool headRequest_ = false;
  Request meta_;  // the method and target, for the log line, kept when the request goes to a worker
  std::string out_;              // the answer's head
  std::string body_;             // and its body
  size_t sent_ = 0;
  int status_ = 0;
  // While a worker has the request, it alone touches the answer's members
  // and writes to the socket; Close takes this before closing the socket.
  std::mutex socketMu_;
  bool abandoned_ = false;  // closed by the I/O thread: the worker leaves the socket alone
  bool waiting_ = false;    // for the socket to be readable
  bool timing_ = false;   // timer_ is set
};

void Connection::Start() {
  started_ = SteadyClock::now();
  error_code ec;
  socket_.non_blocking(true, ec);
  loop_.heads.push_back(this);
  head = std::prev(loop_.heads.end());
  inHeads = true;
  loop_.armHeadTimer();
  // A client sends its request as soon as it has connected: it has often
  // arrived by now.
  onReadable();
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
      asio::post(loop_.io, [self = shared_from_this()] { self->onReadable(); });
      return;
    }
    error_code ec;
    size_t n = socket_.read_some(asio::buffer(loop_.scratch), ec);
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
    if (!feed(std::string_view(loop_.scratch.data(), n))) return;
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
    bytes.remove_prefix(used);
    if (grown > 0 && srv_.bodyBytes.fetch_add(grown) + grown > srv_.limits.bodyMemory) {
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
    // The answer follows in another write: without this it would wait for
    // the client's acknowledgement of this one (delayed by tens of ms).
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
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
  cancelTimer();
  answerStart_ = SteadyClock::now();
  meta_.method = reader_.method();
  meta_.target = reader_.target();
  headRequest_ = meta_.method == "HEAD";
  asio::post(*srv_.workers, [self = shared_from_this(), request = reader_.TakeRequest()]() mutable {
    Answer a;
    try {
      a = self->srv_.gateway->Handle(request);
    } catch (const std::exception& e) {
      a = Failure(Fault::kInternal, std::string("the gateway failed: ") + e.what());
    } catch (...) {
      a = Failure(Fault::kInternal, "the gateway failed");
    }
    // The body is gone: its bytes no longer count, before the client can
    // read the answer and send more.
    request = Request();
    self->releaseBody();
    // The worker writes the answer, and closes the connection when that is
    // all, so that the I/O thread only keeps the books.
    self->prepare(std::move(a));
    bool ok = true, closed = false;
    {
      std::lock_guard<std::mutex> lock(self->socketMu_);
      if (!self->abandoned_) {
        ok = self->writeNow();
        if (ok && self->allSent() && self->whole_ && !self->morePending()) {
          error_code ec;
          self->socket_.close(ec);
          closed = true;
        }
      }
    }
    asio::post(self->loop_.io, [self, ok, closed] { self->answered(ok, closed); });
  });
}

void Connection::answered(bool ok, bool closed) {
  releaseBody();
  if (phase_ != Phase::kHandling) return;  // closed meanwhile (stopping)
  phase_ = Phase::kWriting;
  transferStart_ = SteadyClock::now();
  if (!ok) {
    Close();
  } else if (closed) {
    logLine();
    phase_ = Phase::kClosed;
    loop_.forget(this);
  } else {
    continueWriting();
  }
}

void Connection::refuse(Fault f, const std::string& message) {
  answerStart_ = SteadyClock::now();
  meta_.method = reader_.method();
  meta_.target = reader_.target();
  headRequest_ = meta_.method == "HEAD";
  whole_ = false;
  // What was read of the request is not kept while the answer is written
  // and the rest is dropped.
  reader_.TakeRequest();
  startAnswer(Refusal(meta_.RawPath(), f, message));
}

void Connection::startAnswer(Answer a) {
  leaveHeads();
  releaseBody();
  phase_ = Phase::kWriting;
  prepare(std::move(a));
  transferStart_ = SteadyClock::now();
  if (!writeNow()) {
    Close();
    return;
  }
  continueWriting();
}

void Connection::prepare(Answer a) {
  status_ = a.status;
  out_ = AnswerHead(a, SystemClock());
  body_ = AnswerHasBody(a, headRequest_) ? std::move(a.body) : std::string();
  sent_ = 0;
}

// Most answers fit the socket's buffer and go out at once, with one write.
bool Connection::writeNow() {
  error_code ec;
  sent_ += socket_.write_some(pending(), ec);
  return !ec || ec == asio::error::would_block || ec == asio::error::try_again;
}

bool Connection::allSent() const { return sent_ == out_.size() + body_.size(); }

// Whether the client sent bytes after its request (closing would reset the
// connection before it reads the answer).
bool Connection::morePending() {
  int pending = 0;
  return ::ioctl(socket_.native_handle(), FIONREAD, &pending) == 0 && pending > 0;
}

// The rest of an answer is written as the client reads, within its deadline.
void Connection::continueWriting() {
  if (allSent()) {
    written();
    return;
  }
  // Its last segment must not wait for the client's acknowledgement.
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  armTimer(transferDeadline(sent_));
  writeSome();
}

std::array<asio::const_buffer, 2> Connection::pending() const {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body_)};
  size_t skip = sent_;
  for (auto& b : buffers) {
    size_t n = std::min(skip, b.size());
    b += n;
    skip -= n;
  }
  return buffers;
}

void Connection::writeSome() {
  socket_.async_write_some(pending(), [self = shared_from_this()](const error_code& ec, size_t n) {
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

void Connection::logLine() {
  if (!srv_.log) return;
  double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - answerStart_).count();
  char time[32];
  std::snprintf(time, sizeof time, "%.2fms", ms);
  srv_.log(logMethod(meta_.method) + " " + logPath(meta_.RawPath()) + " " + std::to_string(status_) + " " + time);
}

void Connection::written() {
  logLine();
  out_ = std::string();
  body_ = std::string();
  if ((whole_ && !morePending()) || loop_.stopping) {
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
  timing_ = true;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->onTimer();
  });
}

void Connection::cancelTimer() {
  if (!timing_) return;
  timing_ = false;
  timer_.cancel();
}

void Connection::onTimer() {
  // A deadline moved while this wait was already ending.
  if (SteadyClock::now() < timer_.expiry()) return;
  switch (phase_) {
    case Phase::kBody:
      refuse(Fault::kRequestTimeout, "the request body arrived too slowly");
      return;
    case Phase::kWriting:
    case Phase::kLingering:
      Close();
      return;
    case Phase::kHead:
    case Phase::kHandling:
    case Phase::kClosed:
      return;
  }
}

void Connection::HeadTimedOut() {
  if (reader_.Started()) {
    refuse(Fault::kRequestTimeout, "the request head did not arrive in the time allowed");
  } else {
    Close();
  }
}

void Connection::leaveHeads() {
  if (!inHeads) return;
  loop_.heads.erase(head);
  inHeads = false;
}

// On the I/O thread, or on the worker while it has the request.
void Connection::releaseBody() {
  srv_.bodyBytes.fetch_sub(heldBody_);
  heldBody_ = 0;
}

void Connection::Close() {
  if (phase_ == Phase::kClosed) return;
  // A request with a worker keeps its body until the worker is done.
  if (phase_ != Phase::kHandling) releaseBody();
  phase_ = Phase::kClosed;
  leaveHeads();
  cancelTimer();
  {
    std::lock_guard<std::mutex> lock(socketMu_);
    abandoned_ = true;
    error_code ec;
    socket_.close(ec);
  }
  loop_.forget(this);
}

void Loop::accept() {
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

void Loop::admit(tcp::socket socket) {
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

void Loop::armHeadTimer() {
  if (headTimerArmed || heads.empty()) return;
  headTimerArmed = true;
  headTimer.expires_at(heads.front()->started() + srv.limits.headTimeout);
  headTimer.async_wait([this](const error_code& ec) {
    headTimerArmed = false;
    if (!ec) headDeadline();
  });
}

void Loop::headDeadline() {
  auto now = SteadyClock::now();
  while (!heads.empty() && heads.front()->started() + srv.limits.headTimeout <= now) heads.front()->HeadTimedOut();
  armHeadTimer();
}

bool Loop::evictOldest() {
  if (heads.empty()) return false;
  heads.front()->Close();
  return true;
}

void Loop::forget(Connection* c) {
  connections.erase(c->self);
  if (stopping && connections.empty()) finishStop();
}

void Loop::beginStop() {
  stopping = true;
  error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  headTimer.cancel();
  std::vector<Connection*> idle;
  for (Connection* c : connections) {
    if (!c->InFlight()) idle.push_back(c);
  }
  for (Connection* c : idle) c->Close();
  if (connections.empty()) {
    finishStop();
    return;
  }
  stopTimer.expires_after(srv.limits.stopGrace);
  stopTimer.async_wait([this](const error_code& e) {
    if (e) return;
    std::vector<Connection*> rest(connections.begin(), connections.end());
    for (Connection* c : rest) c->Close();
    finishStop();
  });
}

void Loop::finishStop() {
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
      return head + platform::SystemErrorText(err) + "; " + instead;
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
  for (auto& loop : p->loops) {
    Loop* l = loop.get();
    asio::post(l->io, [l] { l->beginStop(); });
  }
  for (auto& loop : p->loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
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
  size_t maxConnections = std::max<size_t>(1, limits.maxConnections);
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    size_t room = nofile.rlim_cur > 64 ? static_cast<size_t>(nofile.rlim_cur) - 64 : 1;
    maxConnections = std::min(maxConnections, room);
  }
  size_t loops = limits.ioThreads;
  if (loops == 0) loops = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  for (size_t i = 0; i < loops; ++i) {
    p->loops.push_back(std::make_unique<Loop>(*p));
    p->loops.back()->maxConnections = std::max<size_t>(1, (maxConnections + loops - 1) / loops);
  }

  error_code ec;
  asio::ip::address ip = asio::ip::make_address(address.host, ec);
  if (ec) return platform::Error{BindFailure(address, EADDRNOTAVAIL)};
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(address.port));
  tcp::acceptor& first = p->loops.front()->acceptor;
  first.open(endpoint.protocol(), ec);
  if (ec) return platform::Error{BindFailure(address, ec.value())};
  // Exclusive use of the port: SO_REUSEADDR only (a socket left in
  // TIME_WAIT does not block a restart); no SO_REUSEPORT, so that a second
  // server on the same port fails to bind instead of sharing it.
  first.set_option(tcp::acceptor::reuse_address(true), ec);
  first.bind(endpoint, ec);
  if (ec) return platform::Error{BindFailure(address, ec.value())};
  // A long backlog: many clients connecting at once do not wait for
  // retransmissions.
  first.listen(SOMAXCONN, ec);
  if (ec) return platform::Error{BindFailure(address, ec.value())};
  int port = first.local_endpoint(ec).port();
  // The other loops accept on copies of the same socket.
  for (size_t i = 1; i < loops; ++i) {
    int fd = ::fcntl(first.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return platform::Error{BindFailure(address, errno)};
    p->loops[i]->acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) return platform::Error{BindFailure(address, ec.value())};
  }

  p->workers = std::make_unique<asio::thread_pool>(threads > 0 ? static_cast<size_t>(threads) : 8);
  for (auto& loop : p->loops) {
    Loop* l = loop.get();
    l->acceptor.non_blocking(true, ec);
    l->accept();
    l->thread = std::thread([l] { l->io.run(); });
  }

  std::unique_ptr<Server> server(new Server(std::move(impl)));
  server->port_ = port;
  return server;
}

}  // namespace zelk::gateway
