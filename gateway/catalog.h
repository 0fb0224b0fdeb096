// Every tier operation of the three extensions, as the gateway serves it:
// the operation row, the extension's engine settings and, for the two
// signed services, the settings of their signing client. The gateway reads
// the operation tables only through ForEachOperation, so its routes and the
// commands of zelk come from the same rows.
#pragma once

#include <functional>
#include <string_view>

#include "cli/extension/ops/ops.h"
#include "cli/extension/ops/table.h"
#include "cli/extension/signedclient/signedclient.h"

namespace zelk::gateway {

// The service an operation belongs to, which decides how its requests are
// authenticated.
enum class Service {
  kIdentity,     // bearer tokens only
  kMarketplace,  // ZELK-HMAC-SHA256 or bearer
  kDevice,       // ZELK-HMAC-SHA256 or bearer
};

struct Operation {
  Service service;
  std::string_view group;                // the group word, or "identity <resource>"; valid during the call
  ops::Op op;                            // the row itself (its texts live as long as the process)
  const ops::Settings* engine;           // the extension's engine settings
  const signedclient::Settings* signing;  // the signing client's settings; nullptr for identity
};

// Calls f once for each operation of every group and identity resource, in
// registration order of the groups and table order within each.
void ForEachOperation(const std::function<void(const Operation&)>& f);

}  // namespace zelk::gateway
