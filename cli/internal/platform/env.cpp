// The Env of the process itself: its environment block (read the system's
// way, env_posix.cpp or env_win.cpp), the system's clocks, the random source
// of crypto.h (a failure is reported, never replaced) and the disk of fs.h.
#include <chrono>
#include <thread>

#include "cli/internal/platform/crypto.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/fs.h"

namespace zelk::platform {

namespace {

class SystemEnv final : public Env {
 public:
  std::optional<std::string> Get(std::string_view name) const override { return SystemVariable(name); }
  Timestamp Now() const override { return UTCFromTimePoint(std::chrono::system_clock::now()); }
  SteadyTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::steady_clock::duration d) override {
    if (d > d.zero()) std::this_thread::sleep_for(d);
  }
  bool RandomBytes(uint8_t* buf, size_t n) override { return platform::RandomBytes(buf, n); }
  FileSystem& Files() override { return RealFileSystem(); }
};

}  // namespace

Env& DefaultEnv() {
  // Never destroyed, like the process it stands for.
  static SystemEnv* env = new SystemEnv;
  return *env;
}

}  // namespace zelk::platform
