// Every tier operation of the built-in extensions, as the gateway serves
// it: the operation row, the extension's engine settings, its
// authentication and, for a signed service, the settings of its signing
// client, all from the extension's row. The gateway reads the operation
// tables only through ForEachOperation, so its routes and the commands of
// zelk come from the same rows.
#pragma once

#include <functional>
#include <string_view>

#include "cli/extension/ops/ops.h"
#include "cli/extension/ops/table.h"
#include "cli/extension/signedclient/signedclient.h"
#include "cli/extension/tiers.h"

namespace zelk::gateway {

// How an operation's requests are authenticated (bearer tokens, and the
// signatures of its signing client where the service names a scheme) and
// how the description names its service: its extension's row says.
using Service = extension::GatewayAuth;

struct Operation {
  Service service;
  std::string_view group;                // the group word, or "identity <resource>"; valid during the call
  ops::Op op;                            // the row itself (its texts live as long as the process)
  const ops::Settings* engine;           // the extension's engine settings
  const signedclient::Settings* signing;  // the signing client's settings; nullptr: bearer tokens only
};

// Calls f once for each operation of every group and identity resource, in
// registration order of the groups and table order within each.
void ForEachOperation(const std::function<void(const Operation&)>& f);

}  // namespace zelk::gateway
