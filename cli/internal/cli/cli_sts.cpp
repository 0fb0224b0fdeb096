// The sts command.
#include "cli/internal/cli/cli.h"

namespace zelk::cli {

int runSTS(const Args&, Writer&, Writer& err, bool, platform::HttpClient*) {
  err.Write("zelk sts: not implemented\n");
  return 1;
}

}  // namespace zelk::cli
