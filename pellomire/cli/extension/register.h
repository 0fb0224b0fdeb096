// Registration of this extension's command groups.
#pragma once

#include <span>

#include "cli/extension/ops/table.h"
#include "cli/extension/registry.h"

namespace zelk::pellomire {

// Registers every group of the extension, in table order.
void Register(extension::Registry& registry);

// The thirteen device-platform groups (none has an alias), in registration order.
ops::GroupList Groups();

}  // namespace zelk::pellomire
