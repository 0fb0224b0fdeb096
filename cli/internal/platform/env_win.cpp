// The Env of a Windows process: its environment block read as UTF-16 and
// handed out as UTF-8, the system's clocks, CNG's random source (crypto.h)
// and the Win32 file system of fs.h.
#include <chrono>

#include "cli/internal/platform/crypto.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/fs.h"
#include "cli/internal/platform/win32.h"

namespace zelk::platform {

namespace {

class WindowsEnv final : public Env {
 public:
  std::optional<std::string> Get(std::string_view name) const override { return win32::GetEnv(name); }
  Timestamp Now() const override { return UTCFromTimePoint(std::chrono::system_clock::now()); }
  SteadyTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  // BCryptGenRandom or nothing: a failure is reported, never replaced.
  bool RandomBytes(uint8_t* buf, size_t n) override { return platform::RandomBytes(buf, n); }
  FileSystem& Files() override { return RealFileSystem(); }
};

}  // namespace

Env& DefaultEnv() {
  // Never destroyed, like the process it stands for.
  static WindowsEnv* env = new WindowsEnv;
  return *env;
}

}  // namespace zelk::platform
