/*
 * Defines the Register entry point that register.h declares for this extension.
 */
#include "pellomire/cli/extension/register.h"

namespace zelk::pellomire {

void Register(extension::Registry&) {}

}  // namespace zelk::pellomire
