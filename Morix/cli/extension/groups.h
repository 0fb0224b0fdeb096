// The tables of the identity extension's seven flat command groups.
#pragma once

#include <span>

#include "cli/extension/ops/table.h"

namespace zelk::morix {

// The flat groups in registration order: account, org, quota, audit,
// developer, service-catalog, wendlock.
ops::GroupList FlatGroups();

}  // namespace zelk::morix
