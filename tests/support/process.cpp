// The parts of process.h both systems share: what a child wrote, the wait
// for its output and for its end, and running a program to its end. Each
// system starts, feeds and ends its children in a unit of its own
// (process_posix.cpp, process_win.cpp).
#include "tests/support/process.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>

#include "tests/support/child_record.h"

namespace zelk::testing {

std::string Child::Out() const {
  std::lock_guard lock(record().m);
  return record().outText;
}

std::string Child::Err() const {
  std::lock_guard lock(record().m);
  return record().errText;
}

bool Child::WaitForOutput(const std::function<bool(const std::string& out, const std::string& err)>& done,
                          std::optional<std::chrono::milliseconds> within) {
  internal::ChildRecord& r = record();
  const auto until = within ? std::min(r.deadline, internal::ChildRecord::Clock::now() + *within) : r.deadline;
  std::unique_lock lock(r.m);
  r.changed.wait_until(lock, until, [&] { return r.finished || done(r.outText, r.errText); });
  return done(r.outText, r.errText);
}

bool Child::WaitForEnd(std::chrono::milliseconds within) {
  internal::ChildRecord& r = record();
  const auto until = std::min(r.deadline, internal::ChildRecord::Clock::now() + within);
  std::unique_lock lock(r.m);
  return r.changed.wait_until(lock, until, [&] { return r.finished; });
}

ProcessResult Child::Wait() {
  internal::ChildRecord& r = record();
  {
    std::lock_guard lock(r.m);
    if (r.result) return *r.result;
  }
  CloseInput();
  join();
  std::lock_guard lock(r.m);
  ProcessResult result;
  result.status = r.status;
  result.out = r.outText;
  result.err = r.errText;
  result.maxRssKiB = r.maxRssKiB;
  result.timedOut = r.timedOut;
  if (r.timedOut) {
    result.err += "[killed: still running after its deadline of " + std::to_string(r.allowed.count()) + " ms]\n";
  }
  r.result = result;
  return result;
}

namespace {

ProcessResult runOnce(const std::vector<std::string>& args, const ProcessOptions& opts) {
  std::optional<Child> child;
  try {
    child.emplace(args, opts);
  } catch (const std::runtime_error& e) {
    ProcessResult r;
    r.status = 127;
    r.err = e.what();
    return r;
  }
  if (!opts.stdinText.empty()) child->Write(opts.stdinText);
  return child->Wait();
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessOptions& opts) {
  ProcessResult r = runOnce(args, opts);
  // Under Wine, about one start in several thousand ends with status 1 and
  // nothing on either stream (seen with commands that send no request as
  // with ones that do; never reproduced alone). The program never fails
  // without a line on its error stream that it could write, so such a run
  // is started once more, and says so.
  if (ProgramRunsUnderWine() && opts.binary.empty() && opts.stdoutFile.empty() && r.status == 1 &&
      r.out.empty() && r.err.empty()) {
    std::cout << "[ RETRIED  ] status 1 with nothing written, under Wine:";
    for (const auto& a : args) std::cout << ' ' << a;
    std::cout << std::endl;
    r = runOnce(args, opts);
  }
  return r;
}

ProcessResult RunZelk(const std::vector<std::string>& args, const std::string& home, const std::string& stdinText) {
  ProcessOptions opts;
  if (!home.empty()) opts.env["ZELK_CLI_HOME"] = home;
  opts.stdinText = stdinText;
  return RunProcess(args, opts);
}

}  // namespace zelk::testing
