// A validating proxy between a client and a server: Prism (the npm package
// @stoplight/prism-cli, installed by scripts/deps openapi into
// tools/openapi/node_modules) in proxy mode with --errors checks every
// request against an OpenAPI document, forwards it, and checks the answer.
// A request or an answer that departs from the document is a violation:
// Prism logs it and answers with an error of its own instead.
//
// Prism forwards a request without its Host header and with a JSON body
// serialised again. The server it sits before signs and checks requests
// over the Host header and the body's bytes, so the proxy reaches the
// server through Prism's upstream-proxy option: Prism's upstream is its
// own address, which it then names in the Host header as the client did,
// and the server receives the request in absolute form
// ("GET http://127.0.0.1:PROXYPORT/path"). Signed requests through it must
// have bodies in compact JSON, as JSON.stringify writes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace zelk::testing {

// Prism's program in the source tree; "" when the tools are not installed.
std::string PrismProgram();

class ValidatingProxy {
 public:
  // Writes the document to a file and starts Prism on a free loopback port
  // before the server at upstream ("http://127.0.0.1:PORT"); returns once it
  // listens. Throws std::runtime_error (with Prism's output) when the tools
  // are missing or Prism does not start within its deadline.
  ValidatingProxy(const std::string& document, const std::string& upstream);
  ~ValidatingProxy();

  // "http://127.0.0.1:PORT": where a client sends its requests.
  std::string BaseUrl() const { return base_; }
  // Everything Prism wrote so far.
  std::string Log() const;
  // The exchanges Prism received so far.
  size_t Exchanges() const;
  // Each violation Prism reported so far, with the request it was found
  // in: a request or answer that departs from the document, a request that
  // matches no path of it, or an answer Prism made instead of the server's.
  std::vector<std::string> Violations() const;

 private:
  TempDir dir_;
  std::string base_;
  std::unique_ptr<Child> prism_;
};

}  // namespace zelk::testing
