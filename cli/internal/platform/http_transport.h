// The seam under the HTTP client: a transport sends exactly one request and
// reads its answer, following no redirect. Everything the program decides
// about a request (which headers are allowed, which proxy, redirects, the
// deadline, the error texts, how large an answer may be) is decided above
// it, in the portable client of http.cpp; a transport only speaks the
// system's HTTP library. libcurl's is in http_curl_posix.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/http.h"
#include "cli/internal/platform/url.h"

namespace zelk::platform {

class Env;

// The most an answer's head (status line and header lines, interim 1xx
// answers and trailers included) may take, on every system, and the reason
// given when it grows past that.
inline constexpr size_t kMaxAnswerHead = size_t{1} << 20;
inline constexpr std::string_view kAnswerHeadTooLarge = "answer headers too large (more than 1 MiB)";

// One request on the wire.
struct HopRequest {
  std::string_view method;  // an HTTP token, e.g. "GET"
  const Url* url = nullptr;  // http or https; its user-info and fragment are never sent
  // The headers to send, in this order; the transport adds Host (the URL's
  // host and port as written) and, for a body or a POST, PUT or PATCH,
  // Content-Length, and no header of its own. Values hold no control
  // character but the tab; one of only blanks goes out empty.
  const std::vector<HttpHeader>* headers = nullptr;
  bool hasBody = false;  // a fixed-length body
  std::string_view body;
  std::string_view proxy;  // "" for a direct connection, else the proxy's URL
  // The time the deadline leaves (always positive); absent: no deadline.
  std::optional<std::chrono::milliseconds> timeLeft;
};

// How a hop failed, as far as a caller may need to tell.
enum class HopFailure {
  kNone,
  kRefused,                // no connection could be made (refused, unreachable, out of descriptors)
  kTimedOut,               // the time left ran out
  kNameNotResolved,        // the host's (or the proxy's) name was not found
  kCertificateNotTrusted,  // the peer's certificate did not verify
  kOther,
};

// Times from the start of the hop; absent where the transport cannot tell.
struct HopTimings {
  std::optional<std::chrono::microseconds> nameResolved, connected, tlsDone, firstByte, total;
};

struct HopResult {
  HopFailure failure = HopFailure::kNone;
  std::string reason;  // why it failed, in lower case ("connection refused"); "" on success
  int status = 0;      // the final answer's status; its head and body went to the AnswerSink

  // What a request tracer would show; filled as far as the transport knows.
  std::vector<HttpHeader> sentHeaders;  // as they went out, Host and Content-Length included
  std::string proxy;                    // the proxy used, "" for none
  HopTimings timings;
};

// Receives an answer as the transport reads it and holds it to its bounds:
// a head (status line and header lines, interim 1xx answers and trailers
// included) of at most kMaxAnswerHead, one Content-Length, a body that fits in
// memory. A false return asks the transport to stop the transfer; the
// portable client then reports StopReason instead of the transport's own.
// The calls never throw, so a transport may make them from C callbacks.
class AnswerSink {
 public:
  // One line of a head as received, line ending included; an empty line
  // ends a head.
  bool HeadLine(std::string_view line) noexcept;
  // Bytes of the final answer's body.
  bool Body(std::string_view bytes) noexcept;

  // Whether the final answer's head has ended.
  bool HeadDone() const { return headDone_; }
  // Why the sink stopped the transfer; "" when it did not.
  const std::string& StopReason() const { return stopReason_; }

  // Keeps a copy of every head line from now on, for a request trace.
  void KeepHead() { keepHead_ = true; }
  // The head lines kept since KeepHead, line endings included.
  const std::string& Head() const { return head_; }
  size_t BodySize() const { return body_.size(); }

  const std::string& Location() const { return location_; }
  bool HasLocation() const { return hasLocation_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  bool stop(std::string_view reason) noexcept;
  bool sameLength(std::string_view value);

  std::string body_;
  std::string location_;
  bool hasLocation_ = false;
  size_t headBytes_ = 0;        // of every head this hop received
  bool interim_ = false;        // the head being read is a 1xx one
  bool headDone_ = false;
  std::string contentLength_;   // the length the current answer announces, leading zeros dropped
  std::string stopReason_;
  bool keepHead_ = false;
  std::string head_;            // with keepHead_: every head line, bounded by the head's limit
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends req and reads its answer into sink, before req.timeLeft runs out.
  virtual HopResult RoundTrip(const HopRequest& req, AnswerSink& sink) = 0;
};

// The system's transport; it reads the trusted certificates' location
// (SSL_CERT_FILE, SSL_CERT_DIR) from env. Making it loads nothing.
std::unique_ptr<HttpTransport> NewSystemTransport(Env& env);

}  // namespace zelk::platform
