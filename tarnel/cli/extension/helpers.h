// The engine settings of this extension and the glue to its client.
#pragma once

#include "cli/extension/ops/ops.h"

namespace zelk::tarnel {

const ops::Settings& EngineSettings();

}  // namespace zelk::tarnel
