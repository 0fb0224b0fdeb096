/*
 * Supplies this extension's engine settings, a help column of 26 included, and the request hook
 * they point at, which sends each call through the runtime's client.
 */
#include "pellomire/cli/extension/helpers.h"

#include "pellomire/cli/extension/client/client.h"

namespace zelk::pellomire {

namespace {

// Builds a client on every call; the header map it is given is not passed on.
platform::Result<std::string> request(const platform::Context& ctx, const extension::Runtime& rt,
                                      std::string_view method, std::string_view path, std::string_view body,
                                      const ops::HeaderMap*) {
  return client::clientFromRuntime(rt).Request(ctx, method, path, body);
}

constexpr ops::Settings kSettings{26, "path to a file with the raw JSON body ('-' for stdin)", false, &request};

}  // namespace

const ops::Settings& EngineSettings() { return kSettings; }

}  // namespace zelk::pellomire
