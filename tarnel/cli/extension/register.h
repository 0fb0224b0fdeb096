// Registration of this extension's command groups.
#pragma once

#include "cli/extension/registry.h"

namespace zelk::tarnel {

// Registers every group of the extension, in table order.
void Register(extension::Registry& registry);

}  // namespace zelk::tarnel
