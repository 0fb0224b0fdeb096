/*
 * Supplies this extension's engine settings, with a help column of 30, and the request hook they
 * point at, which forwards each call to the marketplace client.
 */
#include "tarnel/cli/extension/helpers.h"

#include "tarnel/cli/extension/client/client.h"

namespace zelk::tarnel {

namespace {

// Builds a client on every call and passes the header map on unchanged, null included.
platform::Result<std::string> request(const platform::Context& ctx, const extension::Runtime& rt,
                                      std::string_view method, std::string_view path, std::string_view body,
                                      const ops::HeaderMap* extraHeaders) {
  return client::clientFromRuntime(rt).Request(ctx, method, path, body, extraHeaders);
}

constexpr ops::Settings kSettings{30, "path to a file with the raw JSON body ('-' for stdin)", true, &request};

}  // namespace

const ops::Settings& EngineSettings() { return kSettings; }

}  // namespace zelk::tarnel
