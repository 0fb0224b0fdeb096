// The tables of this extension's command groups.
#pragma once

#include <span>

#include "cli/extension/ops/table.h"

namespace zelk::tarnel {

// The nine marketplace groups, in registration order.
ops::GroupList Groups();

}  // namespace zelk::tarnel
