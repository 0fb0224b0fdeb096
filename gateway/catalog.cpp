#include "gateway/catalog.h"

#include <string>

#include "Morix/cli/extension/groups.h"
#include "Morix/cli/extension/helpers.h"
#include "Morix/cli/extension/identity.h"
#include "pellomire/cli/extension/client/client.h"
#include "pellomire/cli/extension/helpers.h"
#include "pellomire/cli/extension/register.h"
#include "tarnel/cli/extension/client/client.h"
#include "tarnel/cli/extension/helpers.h"
#include "tarnel/cli/extension/register.h"

namespace zelk::gateway {

void ForEachOperation(const std::function<void(const Operation&)>& f) {
  const ops::Settings& identity = morix::EngineSettings();
  for (const auto& g : morix::FlatGroups()) {
    for (const auto& op : g.ops) f(Operation{Service::kIdentity, g.name, &op, &identity, nullptr});
  }
  for (const auto& r : morix::IdentityResources()) {
    std::string group = "identity " + std::string(r.word);
    for (const auto& op : r.ops) f(Operation{Service::kIdentity, group, &op, &identity, nullptr});
  }
  for (const auto& g : pellomire::Groups()) {
    for (const auto& op : g.ops) {
      f(Operation{Service::kDevice, g.name, &op, &pellomire::EngineSettings(), &pellomire::client::kSettings});
    }
  }
  for (const auto& g : tarnel::Groups()) {
    for (const auto& op : g.ops) {
      f(Operation{Service::kMarketplace, g.name, &op, &tarnel::EngineSettings(), &tarnel::client::kSettings});
    }
  }
}

}  // namespace zelk::gateway
