/*
 * Walks the extension catalogue and hands each tier operation to f as an Operation built from its
 * group and its extension's row.
 */
#include "gateway/catalog.h"

#include <string>

#include "cli/cmd/zelk/extensions.h"

namespace zelk::gateway {

void ForEachOperation(const std::function<void(const Operation&)>& f) {
  for (const extension::TierOperation& t : extension::Catalogue()) {
    const extension::Extension& row = *t.group->row;
    // Operation keeps only a view of this local, so the group text is valid only until f returns.
    const std::string group =
        t.resource.empty() ? std::string(t.group->name) : std::string(t.group->name) + " " + std::string(t.resource);
    f(Operation{row.gateway, group, t.op, &t.settings(), row.signing});
  }
}

}  // namespace zelk::gateway
