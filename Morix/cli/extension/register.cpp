/*
 * Register hands the registry one flat group for each table FlatGroups returns, each built with
 * EngineSettings, and then adds the two-level identity group.
 */
#include "Morix/cli/extension/register.h"

#include <memory>

#include "Morix/cli/extension/groups.h"
#include "Morix/cli/extension/helpers.h"
#include "Morix/cli/extension/identity.h"
#include "cli/extension/ops/ops.h"

namespace zelk::morix {

void Register(extension::Registry& registry) {
  for (const ops::GroupTable& group : FlatGroups()) {
    registry.Register(std::make_unique<ops::flatGroup>(group, EngineSettings()));
  }
  registry.Register(NewIdentityGroup());
}

}  // namespace zelk::morix
