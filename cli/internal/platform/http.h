// HTTP client seam. Every request the program makes leaves through an
// HttpClient. The program's own client is portable: it checks the request,
// chooses the proxy, follows redirects, keeps the deadline and words the
// errors, and hands each single request on the wire to the system's
// transport (http_transport.h; libcurl here, loaded on the first request
// only).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/context.h"
#include "cli/internal/platform/error.h"
#include "cli/internal/platform/url.h"

namespace zelk::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

class Env;
class HttpTransport;
class Writer;

struct HttpRequest {
  std::string method;  // GET, POST, PUT, PATCH, DELETE
  // The URL as the caller wrote it: what errors name, and what is sent.
  std::string url;
  // url parsed, when the caller has parsed it already (SetUrl); the client
  // parses url itself otherwise.
  std::optional<Url> parsedUrl;
  // Sent in this order; SetHeader replaces a header of the same name
  // (compared without regard to case).
  std::vector<HttpHeader> headers;
  // Sent with a Content-Length when has_body is true.
  bool has_body = false;
  std::string body;
  // When set, called on a copy of the request before each attempt after
  // the first, so that what must be made at the moment of sending (a
  // signature over the time) is made again; its error ends the request.
  std::function<Status(HttpRequest&)> renew;

  void SetHeader(std::string_view name, std::string_view value);
  const std::string* FindHeader(std::string_view name) const;
  // Sets url and parsedUrl from text; the parse error leaves both unset.
  Status SetUrl(std::string text);
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and reads the whole answer before ctx's deadline.
  // A transport failure is one line naming the method and the URL.
  virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
};

// The process-wide client: system CA store (SSL_CERT_FILE / SSL_CERT_DIR
// honoured), peer and host verification always on, proxies from the
// environment, up to 10 redirects, no overall time limit of its own.
//
// On the wire a request carries exactly the caller's headers plus Host and,
// for a body or a POST, PUT or PATCH, Content-Length; a caller's Host,
// Content-Length or Transfer-Encoding header is ignored. A header whose
// value is empty or only blanks goes out with an empty value. A header value
// holding a control character other than the tab (CR, LF, NUL, DEL, ...) is
// refused before anything is sent, naming the header and never the value
// ("invalid header field value for \"Authorization\""). A 301, 302 or
// 303 is followed as a GET without body and without the headers that
// describe a body (Content-*, Digest, Repr-Digest), a 307 or 308 with the
// same method, body and headers; "Authorization" only follows to the same
// scheme, host and port.
//
// An answer is refused when its head (status line and header lines, interim
// 1xx answers and trailers included) takes more than 1 MiB ("answer
// headers too large (more than 1 MiB)"), or when it announces two
// different Content-Length values ("malformed HTTP answer: conflicting
// Content-Length values").
//
// Transport errors read `Get "URL": reason`, the URL without its password;
// a connection that cannot be made gives the system's reason ("connection
// refused", "too many open files"), an https URL on a port that does not
// speak TLS says "protocol mismatch: ...", and an option libcurl refuses
// stops the request ("libcurl.so.4 refused option CURLOPT_...: ...").
// Constructing the client loads nothing; libcurl is opened by the first Do.
// Only an entry point takes it (with DefaultEnv) and hands it down as a
// reference: nothing below falls back on it.
HttpClient& DefaultHttpClient();

// A client as DefaultHttpClient is, that reads its environment (proxies,
// trusted certificates) and its deadline clock from env and sends each hop
// through the system's transport. env must outlive the client. With trace,
// every exchange is told on it as it happens, secrets left out
// (http_trace.h); trace must outlive the client too.
std::unique_ptr<HttpClient> NewHttpClient(Env& env, Writer* trace = nullptr);
// The same over another transport (http_transport.h).
std::unique_ptr<HttpClient> NewHttpClient(Env& env, std::unique_ptr<HttpTransport> transport,
                                          Writer* trace = nullptr);

// The proxy the default client uses for url, or "" for a direct
// connection: HTTPS_PROXY / https_proxy for https URLs, HTTP_PROXY /
// http_proxy for http URLs (upper case first, empty counts as unset),
// except for hosts NO_PROXY / no_proxy names ("*", names matching
// themselves and subdomains, ".name" subdomains only, IP addresses, CIDR
// blocks, each with an optional ":port") and except for localhost, names
// under .localhost and loopback addresses, which are never proxied. Names
// compare without letter case and without the root's trailing dot. A
// proxy written without a scheme is an http:// one. The variables are read
// from env.
std::string ProxyForUrl(const Env& env, const Url& url);

}  // namespace zelk::platform
