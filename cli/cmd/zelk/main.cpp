// The entry point: builds the registry, lets the three extensions register
// their command groups, refuses to start on a name collision, and runs one
// invocation with the process's streams, environment and HTTP client.
#include <exception>
#include <new>
#include <string>

#include "cli/extension/registry.h"
#include "cli/extension/tiers.h"
#include "cli/internal/platform/process.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/writer.h"

int main(int argc, char** argv) {
  using namespace zelk;
  platform::DisableCoreDumps();
  platform::ReserveStandardStreams();
  platform::FdWriter err(2);
  // Whatever goes wrong ends in one line and a status, never in an abort.
  try {
    extension::Registry registry = extension::NewRegistry();
    extension::RegisterAll(registry);

    platform::FdWriter out(1);
    if (!registry.Collisions().empty()) {
      err.Write("zelk: fatal command namespace collision across tiers: " +
                platform::FormatList(registry.Collisions()) + "\n");
      return 1;
    }
    extension::Args args(argv + 1, argv + argc);
    return registry.Run(args, cli::SystemFactory(out, err));
  } catch (const std::bad_alloc&) {
    err.Write("zelk: out of memory\n");
  } catch (const std::exception& e) {
    err.Write(std::string("zelk: internal error: ") + e.what() + "\n");
  }
  return 1;
}
