// The entry point: builds the registry, lets the three extensions register
// their command groups, refuses to start on a name collision, and runs one
// invocation.
#include "cli/extension/registry.h"
#include "cli/extension/tiers.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/writer.h"

int main(int argc, char** argv) {
  using namespace zelk;
  extension::Registry registry = extension::NewRegistry();
  extension::RegisterAll(registry);

  platform::FdWriter out(1);
  platform::FdWriter err(2);
  if (!registry.Collisions().empty()) {
    err.Write("zelk: fatal command namespace collision across tiers: " +
              platform::FormatList(registry.Collisions()) + "\n");
    return 1;
  }
  extension::Args args(argv + 1, argv + argc);
  return registry.Run(args, out, err);
}
