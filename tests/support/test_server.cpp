/*
 * Provides loopback HTTP servers for tests, plus a scoped environment-variable override.
 * TestServer runs httplib, with TLS optional from a freshly made CA and leaf certificate, records
 * every request and answers through a handler that can be swapped. RawServer is a single-threaded
 * socket loop that writes canned bytes, so tests can get truncated, reset or never-ending replies.
 * Each server's request list and handler are shared with its serving thread under a mutex, and the
 * constructors return only once the server can be stopped.
 */
#include "tests/support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"

namespace zelk::testing {

namespace {

// The longest a server's accept loop may take to begin.
constexpr std::chrono::seconds kStartDeadline{60};

// Lengths are compared first, then bytes through tolower, so "content-length" matches
// "Content-Length".
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "/a?b=1" gives path "/a" and query "b=1"; with no '?', substr(0, npos) keeps the whole target as
// the path and the query is empty.
void splitTarget(RecordedRequest& r) {
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
}

std::string baseUrl(bool tls, std::string_view host, int port, std::string_view pathAndQuery) {
  std::string url = tls ? "https://" : "http://";
  url += host;
  url += ':';
  url += std::to_string(port);
  url += pathAndQuery;
  return url;
}

// ---------------------------------------------------------------------------
// Certificates

struct KeyFree {
  // Deleters that let unique_ptr free OpenSSL keys and certificates on every path out, including
  // the exceptions thrown by fail.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void fail(const char* what) { throw std::runtime_error(std::string("test certificate: ") + what); }

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  return key;
}

// Both issuer and subject go into the context, so that "hash" and "keyid:always" values can be
// computed; the certificate keeps its own copy of the extension, so the local one is freed.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by signer (self-signed when issuer is null),
// valid from now+notBefore to now+notAfter seconds.
CertPtr makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* signer, bool ca, const char* san,
                 long notBefore, long notAfter) {
  // A process-wide atomic counter, so no two certificates made here share a serial number.
  static std::atomic<long> serial{1000};
  CertPtr cert(X509_new());
  X509* x = cert.get();
  // The version field counts from zero, so 2 means an X.509 v3 certificate, which is needed for
  // the extensions below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // The offsets are seconds from now and may be negative, which is how expired certificates are
  // made.
  X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  // A self-signed certificate is its own issuer, so its subject name serves as the issuer name and
  // it is its own extension context.
  X509* iss = issuer ? issuer : x;
  // Only the leaf gets serverAuth, an authority key id and the SAN, so the CA's null san is never
  // used.
  if (ca) {
    addExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(x, iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(x, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExt(x, iss, NID_ext_key_usage, "serverAuth");
    addExt(x, iss, NID_subject_key_identifier, "hash");
    addExt(x, iss, NID_authority_key_identifier, "keyid:always");
    addExt(x, iss, NID_subject_alt_name, san);
  }
  // The leaf is signed with the CA's key; the CA passes its own key.
  if (!X509_sign(x, signer, EVP_sha256())) fail("signing failed");
  return cert;
}

struct ServerCert {
  KeyPtr key;
  CertPtr cert;
};

void writePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) fail("cannot write the CA file");
  bool ok = PEM_write_X509(f, cert) == 1;
  // The result of fclose counts too, because a failed flush of the buffered PEM would otherwise go
  // unnoticed.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) fail("cannot write the CA file");
}

// Makes a CA and a server certificate for the mode; writes the CA to caFile
// and, under its hashed name, into caDir.
ServerCert makeServerCert(Tls mode, const std::string& caFile, const std::string& caDir) {
  // Numbering the CA names gives each CA a distinct subject, and so a distinct hashed file name in
  // caDir.
  static std::atomic<int> counter{0};
  constexpr long kDay = 24 * 60 * 60;
  KeyPtr caKey = newKey();
  CertPtr caCert = makeCert(caKey.get(), "zelk test CA " + std::to_string(++counter), nullptr, caKey.get(), true,
                            nullptr, -2 * kDay, 30 * kDay);
  ServerCert out{newKey(), nullptr};
  long notBefore = -kDay, notAfter = 30 * kDay;
  const char* cn = "localhost";
  const char* san = "DNS:localhost,IP:127.0.0.1";
  if (mode == Tls::kExpired) {
    notBefore = -2 * kDay;
    notAfter = -kDay;
  } else if (mode == Tls::kWrongHost) {
    cn = "wrong.example";
    san = "DNS:wrong.example";
  }
  out.cert = makeCert(out.key.get(), cn, caCert.get(), caKey.get(), false, san, notBefore, notAfter);
  writePem(caFile, caCert.get());
  char hashed[16];
  // Eight hex digits of the subject hash plus ".0", the name OpenSSL's hashed-directory lookup
  // looks for; the buffer holds those 10 characters and the terminator.
  std::snprintf(hashed, sizeof hashed, "%08lx.0", X509_subject_name_hash(caCert.get()));
  writePem(caDir + "/" + hashed, caCert.get());
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// RecordedRequest

const std::string* RecordedRequest::Header(std::string_view name) const {
  // Returns the first header whose name matches case-insensitively, or nullptr if there is none.
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return &v;
  }
  return nullptr;
}

size_t RecordedRequest::HeaderCount(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

// Names are lowercased and sorted, and repeated headers appear once per occurrence.
std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(lower(h.first));
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> RecordedRequest::WireHeaderNames() const {
  std::vector<std::string> names;
  for (auto& n : HeaderNames()) {
    if (n.starts_with("remote_") || n.starts_with("local_")) continue;
    names.push_back(std::move(n));
  }
  return names;
}

// Copies status and location into the handler, which answers every request with that status, a
// Location header and an empty body.
Handler RedirectTo(int status, std::string location) {
  return [status, location](const RecordedRequest&) { return Reply{status, {{"Location", location}}, ""}; };
}

// ---------------------------------------------------------------------------
// TestServer

struct TestServer::Impl {
  // Holds ca.pem and the certs directory for the server's whole lifetime; it is null when there is
  // no TLS.
  std::unique_ptr<TempDir> dir;
  std::string caFile;
  std::string caDir;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;
  // Guards handler, requests, accepting and ended, which both the listening and worker threads
  // touch.
  mutable std::mutex mu;
  Handler handler;
  std::vector<RecordedRequest> requests;
  // Whether the accept loop has begun (httplib makes its task queue then,
  // once it counts as running) or the listening thread has ended; under mu,
  // told through started.
  bool accepting = false;
  bool ended = false;
  std::condition_variable started;

  // The pointer-to-member lets one helper set either flag; waiters are notified after the lock is
  // released.
  void mark(bool Impl::*what) {
    {
      std::lock_guard<std::mutex> lock(mu);
      this->*what = true;
    }
    started.notify_all();
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    splitTarget(r);
    for (const auto& [k, v] : req.headers) {
      // httplib adds the addresses of the connection as headers of its own.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    // The handler is copied under the lock and run outside it, so a handler may call Requests or
    // SetHandler without deadlocking; without a handler the reply is a default Reply.
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(r);
      h = handler;
    }
    Reply reply = h ? h(r) : Reply{};
    res.status = reply.status;
    // Headers are emplaced, not assigned, so a reply can send the same header name more than once.
    for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
    res.body = std::move(reply.body);
  }
};

TestServer::TestServer(Handler handler, Tls tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->tls = tls != Tls::kNone;
  if (impl_->tls) {
    impl_->dir = std::make_unique<TempDir>();
    impl_->caFile = impl_->dir->file("ca.pem");
    impl_->caDir = impl_->dir->file("certs");
    // The CA directory must exist before makeServerCert writes the hashed PEM into it.
    if (mkdir(impl_->caDir.c_str(), 0700) != 0) throw std::runtime_error("test server: cannot make the CA directory");
    ServerCert sc = makeServerCert(tls, impl_->caFile, impl_->caDir);
    // The server takes its own references to the certificate and the key.
    impl_->server = std::make_unique<httplib::SSLServer>(sc.cert.get(), sc.key.get());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("test server: cannot set up");
  Impl* impl = impl_.get();
  // httplib makes the task queue in its listening thread once it counts as
  // running, just before its accept loop: the moment stop() can end it.
  impl_->server->new_task_queue = [impl] {
    impl->mark(&Impl::accepting);
    return new httplib::ThreadPool(4);
  };
  // One request per connection: httplib waits out an idle keep-alive
  // connection (seconds) before it can stop.
  impl_->server->set_keep_alive_max_count(1);
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
  // The pattern ".*" matches every path, so each of these methods reaches serve and is recorded.
  impl_->server->Get(".*", serve);
  impl_->server->Post(".*", serve);
  impl_->server->Put(".*", serve);
  impl_->server->Patch(".*", serve);
  impl_->server->Delete(".*", serve);
  impl_->server->Options(".*", serve);
  // Binds only to loopback and returns the port the system chose; zero or less means binding
  // failed.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("test server: cannot bind");
  impl_->thread = std::thread([impl] {
    // listen_after_bind blocks until stop() or a failure, and ended is marked either way, so the
    // constructor's wait also wakes when the loop never began.
    impl->server->listen_after_bind();
    impl->mark(&Impl::ended);
  });
  // httplib's stop() does nothing until the accept loop runs: wait for it.
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Waits up to kStartDeadline for either flag; told is false only on timeout.
  const bool told = impl_->started.wait_for(lock, kStartDeadline, [impl] { return impl->accepting || impl->ended; });
  const bool accepting = impl_->accepting;
  lock.unlock();
  if (!told) {
    // A thread that never started its loop cannot be stopped or joined: it
    // keeps what it uses.
    impl_->thread.detach();
    (void)impl_.release();
    throw std::runtime_error("test server: the accept loop did not start within its deadline");
  }
  if (!accepting) {
    // The thread has already returned here, so join cannot block.
    impl_->thread.join();
    throw std::runtime_error("test server: the accept loop ended before it began");
  }
}

// The constructor made sure the accept loop runs, so stop() takes effect and join returns.
TestServer::~TestServer() {
  impl_->server->stop();
  impl_->thread.join();
}

int TestServer::port() const { return impl_->port; }

std::string TestServer::Url(std::string_view pathAndQuery, std::string_view host) const {
  return baseUrl(impl_->tls, host, impl_->port, pathAndQuery);
}

// Only requests that arrive later use the new handler; a request already in serve keeps the copy
// it took.
void TestServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t TestServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

// Reports a non-fatal gtest failure and returns an empty record when nothing has arrived, instead
// of reading past the end.
RecordedRequest TestServer::LastRequest() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->requests.empty()) {
    ADD_FAILURE() << "the test server received no request";
    return {};
  }
  return impl_->requests.back();
}

const std::string& TestServer::CaFile() const { return impl_->caFile; }

const std::string& TestServer::CaDir() const { return impl_->caDir; }

// ---------------------------------------------------------------------------
// RawServer

RawReply NeverAnswer() { return RawReply{"", true}; }

// Empty bytes and no hang: the connection is closed with nothing written.
RawReply CloseWithoutAnswer() { return RawReply{"", false}; }

RawReply ShortBody() {
  // The Content-Length promises 100 bytes, but only 5 body bytes are sent before the orderly
  // close.
  return RawReply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":", false};
}

// One 5-byte chunk is sent and the zero-length terminating chunk never follows.
RawReply CutChunkedBody() {
  return RawReply{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\n{\"a\":\r\n",
                  false};
}

RawReply ResetMidBody() {
  RawReply r = ShortBody();
  r.reset = true;
  return r;
}

// The reason phrase is always "Status" and the length matches the body: 404 with "no" gives
// "HTTP/1.1 404 Status\r\nContent-Length: 2\r\n\r\nno".
RawReply RawAnswer(int status, std::string_view body) {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
  bytes += body;
  return RawReply{bytes, false};
}

struct RawServer::Impl {
  int listenFd = -1;
  // A pipe whose read end becomes readable once the destructor writes a byte; that byte is never
  // read, so every later wait ends too.
  int wake[2] = {-1, -1};
  int port = 0;
  std::thread thread;
  std::function<RawReply(const RecordedRequest&)> handler;
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  // Connections whose reply said hang; they stay open until the destructor closes them.
  std::vector<int> hanging;

  // Waits until fd is readable or the server is being destroyed.
  bool waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    for (;;) {
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The wake pipe wins even when fd is ready too, so destruction is never held up by a busy
      // client.
      if (n < 0 || (fds[1].revents & POLLIN)) return false;
      // Any event on fd counts, hangup or error included, so the read that follows sees the end or
      // the error.
      if (fds[0].revents) return true;
    }
  }

  // Reads one request head and its Content-Length body; false when the peer
  // went away first or the server is stopping.
  bool readRequest(int fd, RecordedRequest& r) {
    std::string data;
    size_t headEnd = std::string::npos;
    char buf[4096];
    size_t need = 0;
    for (;;) {
      if (headEnd == std::string::npos) {
        headEnd = data.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          // The head passed on keeps the last header's CRLF, so parseHead finds every line ending;
          // r.raw keeps the head including the blank line.
          parseHead(data.substr(0, headEnd + 2), r);
          r.raw = data.substr(0, headEnd + 4);
          need = headEnd + 4;
          // For "Content-Length: 3" with the blank line ending at offset h, need becomes h+4+3; a
          // non-numeric value counts as 0, and chunked bodies are not read.
          if (const std::string* cl = r.Header("Content-Length")) need += std::strtoul(cl->c_str(), nullptr, 10);
        }
      }
      if (headEnd != std::string::npos && data.size() >= need) {
        // Bytes past need, such as a second request on the same connection, are dropped.
        r.body = data.substr(headEnd + 4, need - headEnd - 4);
        return true;
      }
      // Waiting before each read lets the destructor interrupt a client that sends nothing.
      if (!waitReadable(fd)) return false;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
  }

  static void parseHead(const std::string& head, RecordedRequest& r) {
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    // "GET /a?b HTTP/1.1" splits at the first and last space into method GET and target "/a?b"; a
    // line without two separate spaces leaves target empty.
    r.method = line.substr(0, sp1);
    if (sp1 != std::string::npos && sp2 > sp1) r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    splitTarget(r);
    size_t pos = lineEnd + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      std::string h = head.substr(pos, end - pos);
      pos = end + 2;
      size_t colon = h.find(':');
      // Lines without a colon are skipped; names keep their case as sent, and values lose
      // surrounding spaces and tabs.
      if (colon == std::string::npos) continue;
      std::string value = h.substr(colon + 1);
      size_t b = value.find_first_not_of(" \t");
      size_t e = value.find_last_not_of(" \t");
      value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
      r.headers.emplace_back(h.substr(0, colon), value);
    }
  }

  void writeAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE; on
      // any failure the rest of the reply is dropped.
      ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Handles one connection at a time and one request per connection, on the server's single
  // thread.
  void loop() {
    for (;;) {
      if (!waitReadable(listenFd)) return;
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      RecordedRequest r;
      if (!readRequest(fd, r)) {
        close(fd);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        // The request is recorded before the handler runs, so it shows up even when the reply
        // hangs or resets.
        requests.push_back(r);
      }
      RawReply reply = handler(r);
      writeAll(fd, reply.bytes);
      if (reply.hang) {
        hanging.push_back(fd);
      } else if (reply.reset) {
        // A zero linger time makes close() send a reset and drop what is unsent.
        linger abort{1, 0};
        // The SO_LINGER setting has to come before close() to turn that close into a reset.
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd);
      } else {
        // Shutting down the write side first sends an orderly end after the reply bytes.
        shutdown(fd, SHUT_WR);
        close(fd);
      }
    }
  }
};

RawServer::RawServer(std::function<RawReply(const RecordedRequest&)> handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("raw server: pipe");
  impl_->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname reads back which one.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (impl_->listenFd < 0 || bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listenFd, 16) != 0 || getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("raw server: cannot listen");
  }
  impl_->port = ntohs(addr.sin_port);
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] { impl->loop(); });
}

// Delegates to the handler constructor with a lambda that gives every request a copy of the same
// reply.
RawServer::RawServer(RawReply reply) : RawServer([reply](const RecordedRequest&) { return reply; }) {}

RawServer::~RawServer() {
  char c = 0;
  // The byte makes waitReadable return false in both the accept wait and readRequest, so the loop
  // ends before the join; EINTR is retried so the wake cannot be lost.
  while (write(impl_->wake[1], &c, 1) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
  // Hanging connections are closed only after the loop has ended, so the thread no longer touches
  // the list.
  for (int fd : impl_->hanging) close(fd);
  close(impl_->listenFd);
  close(impl_->wake[0]);
  close(impl_->wake[1]);
}

int RawServer::port() const { return impl_->port; }

std::string RawServer::Url(std::string_view pathAndQuery, std::string_view host) const {
  return baseUrl(false, host, impl_->port, pathAndQuery);
}

std::vector<RecordedRequest> RawServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t RawServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

RecordedRequest RawServer::LastRequest() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->requests.empty()) {
    ADD_FAILURE() << "the raw server received no request";
    return {};
  }
  return impl_->requests.back();
}

// ---------------------------------------------------------------------------
// ScopedEnv

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The previous value, or its absence, is saved before the change, so the destructor can bring it
  // back.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// If the variable was unset before, it is unset again, even if the test set it in between.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace zelk::testing
