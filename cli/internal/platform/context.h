// The deadline of one request: what the caller allows for connecting,
// sending and reading the whole answer. The program never cancels a request
// by other means, so a context is a deadline or nothing.
#pragma once

#include <chrono>
#include <optional>

namespace zelk::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Context {
  std::optional<SteadyTime> deadline;
  // The time that was allowed when the deadline was set, for messages such
  // as "request timed out after 30 s".
  std::optional<std::chrono::steady_clock::duration> timeout;

  // No deadline, never cancelled.
  static Context Background() { return Context{}; }

  // A context that expires after d, or at this one's deadline if earlier.
  Context WithTimeout(std::chrono::steady_clock::duration d) const {
    SteadyTime t = std::chrono::steady_clock::now() + d;
    if (deadline && *deadline < t) return *this;
    return Context{t, d};
  }
};

}  // namespace zelk::platform
