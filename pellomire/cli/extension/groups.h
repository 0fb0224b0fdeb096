// The tables of this extension's command groups.
#pragma once

#include <span>

#include "cli/extension/ops/table.h"

namespace zelk::pellomire {

// The thirteen device-platform groups (none has an alias), in registration order.
ops::GroupList Groups();

}  // namespace zelk::pellomire
