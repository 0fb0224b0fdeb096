#include "gateway/catalog.h"

#include <stdexcept>
#include <string>

#include "cli/extension/tiers.h"
#include "pellomire/cli/extension/client/client.h"
#include "tarnel/cli/extension/client/client.h"

namespace zelk::gateway {

namespace {

// How each extension's requests are authenticated: the identity service
// takes bearer tokens only; the two others verify their signing client's
// scheme (or a bearer token).
struct ServiceOf {
  std::string_view extension;
  Service service;
  const signedclient::Settings* signing;
};
constexpr ServiceOf kServices[] = {
    {"identity", Service::kIdentity, nullptr},
    {"device-platform", Service::kDevice, &pellomire::client::kSettings},
    {"marketplace", Service::kMarketplace, &tarnel::client::kSettings},
};

}  // namespace

void ForEachOperation(const std::function<void(const Operation&)>& f) {
  for (const extension::TierOperation& t : extension::Catalogue()) {
    const ServiceOf* s = nullptr;
    for (const ServiceOf& candidate : kServices) {
      if (candidate.extension == t.group->extension) s = &candidate;
    }
    if (s == nullptr) {
      // A new extension needs its authentication named above before the
      // gateway can serve it.
      throw std::logic_error("zelk-gateway: no service known for extension " + std::string(t.group->extension));
    }
    const std::string group =
        t.resource.empty() ? std::string(t.group->name) : std::string(t.group->name) + " " + std::string(t.resource);
    f(Operation{s->service, group, t.op, &t.settings(), s->signing});
  }
}

}  // namespace zelk::gateway
