// The deadline of one request: what the caller allows for connecting,
// sending and reading the whole answer, and how many times the request may
// be tried when trying it again is safe. The program never cancels a
// request by other means, so a context is a deadline or nothing.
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
  // How many times the client may send the request in all, every attempt
  // inside the deadline (retry.h says when another attempt is safe); 1: once.
  int attempts = 1;

  // No deadline, never cancelled, one attempt.
  static Context Background() { return Context{}; }

  // A context that expires d after now, or at this one's deadline if
  // earlier; now is a reading of the clock the client keeps deadlines on
  // (Env::Monotonic). The attempts stay.
  Context WithTimeout(SteadyTime now, std::chrono::steady_clock::duration d) const {
    SteadyTime t = now + d;
    if (deadline && *deadline < t) return *this;
    return Context{t, d, attempts};
  }

  // The same deadline with n attempts.
  Context WithAttempts(int n) const {
    Context c = *this;
    c.attempts = n;
    return c;
  }
};

}  // namespace zelk::platform
