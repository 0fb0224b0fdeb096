/*
 * Supplies the Morix engine settings, whose request hook sends each command through a fresh client
 * built from the invocation's Runtime.
 */
#include "Morix/cli/extension/helpers.h"

#include "Morix/cli/extension/client/client.h"

namespace zelk::morix {

namespace {

// The header map is ignored; only method, path and body reach the client.
platform::Result<std::string> request(const platform::Context& ctx, const extension::Runtime& rt,
                                      std::string_view method, std::string_view path, std::string_view body,
                                      const ops::HeaderMap*) {
  return client::clientFromRuntime(rt).Request(ctx, method, path, body);
}

constexpr ops::Settings kSettings{
    22, "path to a file containing the raw JSON request body ('-' for stdin)", false, &request,
    client::kNonJsonAnswer};

}  // namespace

const ops::Settings& EngineSettings() { return kSettings; }

}  // namespace zelk::morix
