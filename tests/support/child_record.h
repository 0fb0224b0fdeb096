// What the launcher of process.h keeps of a child on every system: what it
// wrote, how it ended, and the deadline. Each system's Child::State
// (process_posix.cpp, process_win.cpp) holds one, fills it from its
// readers and its waiter under the lock, and hands it to the parts both
// systems share (process.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/process.h"

namespace zelk::testing::internal {

struct ChildRecord {
  using Clock = std::chrono::steady_clock;

  mutable std::mutex m;
  std::condition_variable changed;  // notified whenever one of the below changes
  std::string outText, errText;
  bool reaped = false;    // the child ended and was waited for
  bool finished = false;  // ... and both streams were read to their end
  bool timedOut = false;  // it was killed at its deadline
  int status = -1;
  long maxRssKiB = 0;
  Clock::time_point deadline;
  std::chrono::milliseconds allowed{};
  std::optional<ProcessResult> result;  // once Wait returned

  void start(std::chrono::milliseconds limit) {
    allowed = limit;
    deadline = Clock::now() + limit;
  }
};

}  // namespace zelk::testing::internal
