// HTTP client seam. Every request the program makes leaves through an
// HttpClient; the process-wide default one is built on libcurl, which is
// loaded on the first request only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/context.h"
#include "cli/internal/platform/error.h"

namespace zelk::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // GET, POST, PUT, PATCH, DELETE
  std::string url;
  // Sent in this order; SetHeader replaces a header of the same name
  // (compared without regard to case).
  std::vector<HttpHeader> headers;
  // Sent with a Content-Length when has_body is true.
  bool has_body = false;
  std::string body;

  void SetHeader(std::string_view name, std::string_view value);
  const std::string* FindHeader(std::string_view name) const;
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
HttpClient& DefaultHttpClient();

}  // namespace zelk::platform
