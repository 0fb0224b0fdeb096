#include "cli/internal/platform/timestamp.h"

#include <chrono>

namespace zelk::platform {

Timestamp NowUTC() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Timestamp t;
  t.unixSeconds = ns / 1000000000;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  if (t.nanos < 0) {
    t.nanos += 1000000000;
    t.unixSeconds -= 1;
  }
  t.offsetSeconds = 0;
  return t;
}

std::string FormatRFC3339(const Timestamp&) { return "0001-01-01T00:00:00Z"; }

Result<Timestamp> ParseRFC3339(std::string_view) { return Error{"not implemented"}; }

}  // namespace zelk::platform
