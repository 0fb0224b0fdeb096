// The entry point: builds the registry, lets the three extensions register
// their command groups, refuses to start on a name collision, and runs one
// invocation with the process's streams, environment and HTTP client.
#include <exception>
#include <new>
#include <string>

#include "cli/cmd/zelk/extensions.h"
#include "cli/extension/registry.h"
#include "cli/internal/platform/console.h"
#include "cli/internal/platform/process.h"
#include "cli/internal/platform/text.h"

namespace {

// makeArgs gives the words after the program's name, read inside the
// guard below like everything else that allocates.
template <class MakeArgs>
int run(MakeArgs makeArgs) {
  using namespace zelk;
  platform::DisableCoreDumps();
  platform::ReserveStandardStreams();
  platform::StdStreamWriter err(2);
  // Whatever goes wrong ends in one line and a status, never in an abort.
  try {
    extension::Registry registry = extension::NewRegistry();
    extension::RegisterAll(registry);

    platform::StdStreamWriter out(1);
    if (!registry.Collisions().empty()) {
      err.Write("zelk: fatal command namespace collision across tiers: " +
                platform::FormatList(registry.Collisions()) + "\n");
      return 1;
    }
    return registry.Run(makeArgs(), cli::SystemFactory(out, err));
  } catch (const std::bad_alloc&) {
    err.Write("zelk: out of memory\n");
  } catch (const std::exception& e) {
    err.Write(std::string("zelk: internal error: ") + e.what() + "\n");
  }
  return 1;
}

}  // namespace

#if defined(_WIN32)
// Windows hands the command line over in UTF-16 (-municode selects wmain).
int wmain(int argc, wchar_t** argv) {
  return run([&] { return zelk::platform::Utf8Arguments(argc, argv); });
}
#else
int main(int argc, char** argv) {
  return run([&] { return zelk::extension::Args(argv + 1, argv + argc); });
}
#endif
