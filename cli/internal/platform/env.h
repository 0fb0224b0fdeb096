// The process's surroundings as the program sees them: environment
// variables, the clocks, random bytes and the file system. Every read of
// them goes through an Env, so that a test fixes the environment and the
// clock (waits included) by handing a command its own Env, and a port to another system
// implements this one interface (the process's own lives in env.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/platform/context.h"
#include "cli/internal/platform/timestamp.h"

namespace zelk::platform {

class FileSystem;

class Env {
 public:
  virtual ~Env() = default;

  // The environment variable's value (UTF-8), or nullopt when it is unset.
  virtual std::optional<std::string> Get(std::string_view name) const = 0;

  // The system clock, in UTC: the time that dates sent elsewhere carry.
  virtual Timestamp Now() const = 0;

  // A clock that never goes back, for deadlines; the clock Context's
  // deadlines are set on.
  virtual SteadyTime Monotonic() const = 0;

  // Waits d on the monotonic clock: the pause between two attempts of a
  // request. The process's own Env sleeps; a test's moves its clock on.
  virtual void Sleep(std::chrono::steady_clock::duration d) = 0;

  // Fills buf with n bytes from the cryptographic random source; false when
  // the source is not available.
  virtual bool RandomBytes(uint8_t* buf, size_t n) = 0;

  // The file system, owned by the Env.
  virtual FileSystem& Files() = 0;

  // The variable's value, "" when it is unset.
  std::string Value(std::string_view name) const { return Get(name).value_or(std::string()); }
};

// The process's own environment, clocks, random source and disk. Building
// it loads nothing: the random source and the disk are opened when used.
// Only an entry point (a program's main) takes it, and hands it down as a
// reference: nothing below falls back on it.
Env& DefaultEnv();

// The process's own environment variable, read from the system: the one
// part of DefaultEnv that differs by system (env_posix.cpp, env_win.cpp).
std::optional<std::string> SystemVariable(std::string_view name);

}  // namespace zelk::platform
