/*
 * Defines the Register entry point that register.h declares for this extension.
 */
#include "tarnel/cli/extension/register.h"

namespace zelk::tarnel {

void Register(extension::Registry&) {}

}  // namespace zelk::tarnel
