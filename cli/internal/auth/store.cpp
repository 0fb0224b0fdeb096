#include "cli/internal/auth/store.h"

#include <cstdlib>

namespace zelk::auth {

platform::Result<Store> DefaultStore() {
  const char* home = std::getenv("ZELK_CLI_HOME");
  std::string dir = home && *home ? home : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.config/zelk";
  return Store{dir + "/credentials.json", nullptr};
}

platform::Status Store::Save(Credential) const { return platform::Error{"not implemented"}; }
platform::Result<Credential> Store::Get(std::string_view) const { return platform::Error{"not implemented"}; }
platform::Result<std::vector<Credential>> Store::List() const { return std::vector<Credential>{}; }
platform::Result<bool> Store::Delete(std::string_view) const { return false; }

}  // namespace zelk::auth
