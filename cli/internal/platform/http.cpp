#include "cli/internal/platform/http.h"

namespace zelk::platform {

namespace {
class NotImplementedClient : public HttpClient {
 public:
  Result<HttpResponse> Do(const Context&, const HttpRequest& req) override {
    return Error{req.method + " " + req.url + ": not implemented"};
  }
};
}  // namespace

HttpClient& DefaultHttpClient() {
  static NotImplementedClient client;
  return client;
}

}  // namespace zelk::platform
