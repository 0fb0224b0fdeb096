// The marketplace service's REST client: the shared signed-request client
// with the marketplace's settings.
#pragma once

#include "cli/extension/registry.h"
#include "cli/extension/signedclient/signedclient.h"

namespace zelk::tarnel::client {

using signedclient::APIError;
using signedclient::Client;

inline constexpr signedclient::Settings kSettings{
    .ScopeEnv = "ZELK_TARNEL_SCOPE",
    .DefaultService = "tarnel",
    .UserAgent = "zelk-tarnel-cli",
    .Word = "tarnel",
    .ExtraHeaders = true,
};

inline Client clientFromRuntime(const extension::Runtime& rt) { return signedclient::clientFromRuntime(kSettings, rt); }

}  // namespace zelk::tarnel::client
