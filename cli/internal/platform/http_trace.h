// Request tracing. With ZELK_DEBUG=api every HTTP exchange is told on the
// error stream as the portable client makes it: the request line and the
// headers as the transport sent them, the proxy, the answer's status line
// and headers, the times of each step, every redirect and every header left
// behind with the reason. Secrets never show: credentials in headers become
// "[redacted]", bodies are shown by size and content type only, passwords in
// URLs are masked. The transport only reports; everything here is the same
// on every system.
//
// Each line starts with two characters that say what it is:
//   "* "  what the client did or found (request, proxy, dropped headers,
//         timings, redirects, failures, retries)
//   "> "  the request as sent: request line, then one line per header
//   "< "  the answer as received: status line, then one line per header
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/http.h"
#include "cli/internal/platform/http_transport.h"
#include "cli/internal/platform/url.h"

namespace zelk::platform {

class Env;
class Writer;

// The variable that asks for tracing, and the one value that does.
inline constexpr std::string_view kDebugVariable = "ZELK_DEBUG";
inline constexpr std::string_view kDebugApi = "api";

// Whether env asks for every HTTP exchange to be traced: ZELK_DEBUG is
// exactly "api". Any other value, and no value, leave tracing off.
bool TracingRequested(const Env& env);

// A header of the caller's that a hop did not send, and why: the redirect
// policy and the framing rules say so as data, for the trace to show.
struct DroppedHeader {
  std::string name;
  std::string reason;
};

// What replaces a secret in a trace.
inline constexpr std::string_view kRedacted = "[redacted]";

// A header's value as a trace shows it. Authorization and
// Proxy-Authorization keep their scheme and, for the signing scheme, the
// credential scope and the signed-header list, every other part
// "[redacted]"; cookies and headers named for a token, secret, password or
// API key are "[redacted]" whole; Location loses a URL password; control
// bytes are written as \xHH. Other values are shown as they are.
std::string TraceHeaderValue(std::string_view name, std::string_view value);

// Collects the trace of one hop and writes it in one piece.
class HttpTrace {
 public:
  explicit HttpTrace(Writer& w) : w_(w) {}

  // "* request: METHOD URL"
  void Request(std::string_view method, std::string_view url);
  // "* proxy: URL", or "* proxy: none" for a direct connection.
  void Proxy(std::string_view proxy);
  // "* header not sent: NAME (reason)", one line each.
  void Dropped(const std::vector<DroppedHeader>& dropped);
  // The request line and the headers as sent, then the body's size and type.
  void Sent(std::string_view method, const Url& url, bool viaProxy, const std::vector<HttpHeader>& headers,
            bool hasBody, size_t bodySize);
  // The answer's head as received (interim answers included) and the size
  // and type of its body.
  void Answer(std::string_view head, size_t bodySize);
  // "* timings: ..." of the steps the transport could time, each counted
  // from the start of the hop.
  void Timings(const HopTimings& t);
  // "* redirect: STATUS to URL, followed as METHOD[ without the body]"
  void Redirect(int status, std::string_view to, std::string_view method, bool bodyDropped);
  void Failed(std::string_view reason);
  // "* retry: attempt N of M after REASON, waiting WAIT"
  void Retry(int attempt, int attempts, std::string_view reason, std::string_view wait);
  // Writes what was collected; a failed write is ignored (the trace never
  // changes what a command does).
  void Flush();

 private:
  void line(char kind, std::string_view text);

  Writer& w_;
  std::string text_;
};

}  // namespace zelk::platform
