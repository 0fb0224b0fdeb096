// The device platform's REST client: the shared signed-request client with
// the device platform's settings. It sends no caller-supplied headers.
#pragma once

#include "cli/extension/registry.h"
#include "cli/extension/signedclient/signedclient.h"

namespace zelk::pellomire::client {

using signedclient::APIError;
using signedclient::Client;

inline constexpr signedclient::Settings kSettings{
    .ScopeEnv = "ZELK_PELLOMIRE_SCOPE",
    .DefaultService = "drovanect",
    .UserAgent = "zelk-pellomire-cli",
    .Word = "pellomire",
    .ExtraHeaders = false,
};

inline Client clientFromRuntime(const extension::Runtime& rt) { return signedclient::clientFromRuntime(kSettings, rt); }

}  // namespace zelk::pellomire::client
