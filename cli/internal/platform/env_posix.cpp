// The Env of a POSIX process: its environment block, the system's clocks,
// the random source of crypto.h and the disk of fs.h.
#include <chrono>
#include <cstdlib>

#include "cli/internal/platform/crypto.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/fs.h"

namespace zelk::platform {

namespace {

class PosixEnv final : public Env {
 public:
  std::optional<std::string> Get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
  Timestamp Now() const override { return UTCFromTimePoint(std::chrono::system_clock::now()); }
  SteadyTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  bool RandomBytes(uint8_t* buf, size_t n) override { return platform::RandomBytes(buf, n); }
  FileSystem& Files() override { return RealFileSystem(); }
};

}  // namespace

Env& DefaultEnv() {
  // Never destroyed, like the process it stands for.
  static PosixEnv* env = new PosixEnv;
  return *env;
}

}  // namespace zelk::platform
