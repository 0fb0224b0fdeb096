#include "Morix/cli/extension/register.h"

namespace zelk::morix {

void Register(extension::Registry&) {}

}  // namespace zelk::morix
