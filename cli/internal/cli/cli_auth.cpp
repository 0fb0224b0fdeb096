// The configure and auth commands.
#include "cli/internal/cli/cli.h"

namespace zelk::cli {

int runConfigure(const Args&, Writer&, Writer& err, bool, const auth::Store&) {
  err.Write("zelk configure: not implemented\n");
  return 1;
}

int runAuth(const Args&, Writer&, Writer& err, bool, const auth::Store&) {
  err.Write("zelk auth: not implemented\n");
  return 1;
}

}  // namespace zelk::cli
