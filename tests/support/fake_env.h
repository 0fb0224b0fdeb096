// An Env for tests: the variables of a map, a system clock that stands
// still, a monotonic clock that can be made to jump and that a wait moves
// on instead of sleeping (the waits recorded), random bytes from a
// fixed pattern, and the real disk with that pattern naming its temporary
// files.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/fs.h"

namespace zelk::testing {

class FakeEnv : public platform::Env {
 public:
  std::map<std::string, std::string, std::less<>> vars;
  platform::Timestamp now{1767225600, 0, 0};  // 2026-01-01T00:00:00Z
  // The monotonic clock is the process's own (on which Context sets its
  // deadlines) moved ahead by monotonicAhead, which grows by monotonicStep
  // at each reading.
  mutable std::chrono::steady_clock::duration monotonicAhead{};
  std::chrono::steady_clock::duration monotonicStep{};
  // The bytes RandomBytes hands out, repeated as often as needed; empty: the
  // random source is not available.
  std::string random = "\x01\x23\x45\x67\x89\xab\xcd\xef";
  // Every wait asked of Sleep, in order.
  std::vector<std::chrono::steady_clock::duration> sleeps;

  std::optional<std::string> Get(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  platform::Timestamp Now() const override { return now; }
  platform::SteadyTime Monotonic() const override {
    platform::SteadyTime t = std::chrono::steady_clock::now() + monotonicAhead;
    monotonicAhead += monotonicStep;
    return t;
  }
  void Sleep(std::chrono::steady_clock::duration d) override {
    sleeps.push_back(d);
    if (d > d.zero()) monotonicAhead += d;
  }
  bool RandomBytes(uint8_t* buf, size_t n) override {
    if (random.empty()) return false;
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(random[i % random.size()]);
    return true;
  }
  platform::FileSystem& Files() override {
    if (!files_) files_ = platform::NewSystemFileSystem(*this);
    return *files_;
  }

 private:
  std::unique_ptr<platform::FileSystem> files_;
};

// An environment with nothing set, for a call that needs one and whose test
// sets nothing in it.
inline FakeEnv& EmptyEnv() {
  static FakeEnv env;
  return env;
}

}  // namespace zelk::testing
