// The entry point: builds the registry, lets the three extensions register
// their command groups, refuses to start on a name collision, and runs one
// invocation.
#include "cli/extension/registry.h"
#include "cli/extension/tiers.h"
#include "cli/internal/platform/console.h"
#include "cli/internal/platform/text.h"

namespace {

int run(zelk::extension::Args args) {
  using namespace zelk;
  platform::PrepareProcess();
  extension::Registry registry = extension::NewRegistry();
  extension::RegisterAll(registry);

  platform::StdStreamWriter out(1);
  platform::StdStreamWriter err(2);
  if (!registry.Collisions().empty()) {
    err.Write("zelk: fatal command namespace collision across tiers: " +
              platform::FormatList(registry.Collisions()) + "\n");
    return 1;
  }
  return registry.Run(args, out, err);
}

}  // namespace

#if defined(_WIN32)
// Windows hands the command line over in UTF-16 (-municode selects wmain).
int wmain(int argc, wchar_t** argv) { return run(zelk::platform::Utf8Arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return run(zelk::extension::Args(argv + 1, argv + argc)); }
#endif
