// Loopback HTTP and HTTPS servers for tests. Every server listens on
// 127.0.0.1 with an ephemeral port (reachable as "127.0.0.1" and as
// "localhost"), records each request it receives and answers through a
// handler the test supplies.
//
//   TestServer server([](const RecordedRequest& r) { return Reply{200, {}, "{}"}; });
//   ... send to server.Url("/v1/items?x=1") ...
//   EXPECT_EQ(server.LastRequest().method, "GET");
//
// HTTPS servers present a certificate made in the test process by a CA of
// their own; point SSL_CERT_FILE at CaFile() (or SSL_CERT_DIR at CaDir()) to
// trust it (in the Env of the client that connects).
// RawServer answers with bytes written by the test, for answers a correct
// HTTP server never gives (cut bodies, no answer at all).
//
// Handlers run on the server's own threads. Both servers close each
// connection after one answer, so every request opens a new connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;   // as on the request line
  std::string target;   // request target as sent, query included (absolute form through a proxy)
  std::string path;     // target up to "?", escapes kept
  std::string query;    // after "?", empty when there is none
  // Header lines, names as sent. TestServer: ordered by name (case-insensitively),
  // and lines with an empty value are lost (httplib drops them); RawServer:
  // every line in the order sent.
  HeaderList headers;
  std::string body;
  std::string raw;      // RawServer only: the request head exactly as received, blank line included

  // The first value of the header named (case-insensitively), or nullptr.
  const std::string* Header(std::string_view name) const;
  // How many header lines carry this name (case-insensitively).
  size_t HeaderCount(std::string_view name) const;
  // The names of all header lines in lower case, sorted, duplicates kept.
  std::vector<std::string> HeaderNames() const;
  // HeaderNames without the entries the server library adds about the
  // connection itself (remote_addr, local_port, ...): what was on the wire.
  std::vector<std::string> WireHeaderNames() const;
};

// The answer of a TestServer handler. Content-Length is added by the server.
struct Reply {
  int status = 200;
  HeaderList headers;
  std::string body;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// A handler that answers every request with a redirect to location.
Handler RedirectTo(int status, std::string location);

enum class Tls {
  kNone,       // plain HTTP
  kValid,      // certificate for "localhost" and 127.0.0.1, valid now
  kExpired,    // the same names, expired yesterday
  kWrongHost,  // valid now, but only for "wrong.example"
};

// An httplib server on a thread of its own, stopped by the destructor.
class TestServer {
 public:
  // Without a handler every request gets 200 with an empty body.
  explicit TestServer(Handler handler = nullptr, Tls tls = Tls::kNone);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" + pathAndQuery ("https://" for TLS servers); host
  // may be "localhost" to reach the same server under another name.
  std::string Url(std::string_view pathAndQuery = "", std::string_view host = "127.0.0.1") const;
  // Replaces the handler; requests already being answered keep the old one.
  void SetHandler(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // The last request; fails the test (and returns an empty record) when none arrived.
  RecordedRequest LastRequest() const;

  // TLS servers: a PEM file holding the CA certificate that signed the
  // server's certificate; empty for plain HTTP.
  const std::string& CaFile() const;
  // TLS servers: a directory holding the same CA under its hashed name, as
  // SSL_CERT_DIR expects; empty for plain HTTP.
  const std::string& CaDir() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The answer of a RawServer, sent after the request head and a body of
// Content-Length bytes were read.
struct RawReply {
  std::string bytes;  // written as they are; may be empty
  bool hang = false;  // true: keep the connection open and silent until the server is destroyed
  bool reset = false;  // true: end the connection with a reset (RST) instead of an orderly close
};

// A handful of misbehaving answers.
RawReply NeverAnswer();                // reads the request, then stays silent
RawReply CloseWithoutAnswer();         // closes the connection without a byte
RawReply ShortBody();                  // 200 with Content-Length 100 but 5 body bytes, then closes
RawReply CutChunkedBody();             // 200 chunked, one chunk, then closes without the last chunk
RawReply ResetMidBody();               // 200 with Content-Length 100, 5 body bytes, then a reset
RawReply RawAnswer(int status, std::string_view body);  // a well-formed answer with Content-Length

// A plain-TCP HTTP/1.1 server that answers from raw bytes, one connection at
// a time (a hanging connection does not stop the next one being accepted).
class RawServer {
 public:
  explicit RawServer(std::function<RawReply(const RecordedRequest&)> handler);
  explicit RawServer(RawReply reply);  // the same answer to every request
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const;
  std::string Url(std::string_view pathAndQuery = "", std::string_view host = "127.0.0.1") const;
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  RecordedRequest LastRequest() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::testing
