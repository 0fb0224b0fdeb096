// The tests' process launcher: children that end before reading their
// input, that outlive their deadline, that run in the background, and the
// streams they are given.
#include "tests/support/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::testing {
namespace {

// More than a pipe holds, so that the writing meets the child's end.
const std::string kLargeInput(4 << 20, 'i');

ProcessOptions shell() {
  ProcessOptions opts;
  opts.binary = "/bin/sh";
  return opts;
}

// A child that ends without reading all its input ends the writing, not
// the test run: the rest of the input meets a closed pipe, which is no
// signal here.
TEST(ProcessLauncher, AChildThatEndsBeforeReadingItsInputEndsOnlyTheWriting) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    ProcessOptions opts;
    int status;
  };
  ProcessOptions trueOpts;
  trueOpts.binary = "/bin/true";
  ProcessOptions zelkOpts;
  Case cases[] = {
      {"a program that reads nothing", {}, trueOpts, 0},
      {"a program that reads a little", {"-c", "head -c 10 >/dev/null; exit 4"}, shell(), 4},
      // zelk refusing its arguments before it looks at its input.
      {"zelk with a usage error", {"no-such-command"}, zelkOpts, 2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.opts.stdinText = kLargeInput;
    ProcessResult r = RunProcess(c.args, c.opts);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(r.timedOut);

    // The same in the background: the write says it did not all arrive.
    Child child(c.args, c.opts);
    EXPECT_FALSE(child.Write(kLargeInput));
    EXPECT_EQ(child.Wait().status, c.status);
  }
}

TEST(ProcessLauncher, AChildStillRunningAtItsDeadlineIsKilledWithWhatItStarted) {
  ProcessOptions opts = shell();
  opts.deadline = std::chrono::seconds(1);
  // The shell's own child keeps the output stream open as long as it runs.
  ProcessResult r = RunProcess({"-c", "sleep 600 & wait"}, opts);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(r.err, "[killed: still running after its deadline of 1000 ms]\n");

  // A write to a child that never reads gives up at the deadline.
  Child reader({"-c", "sleep 600"}, opts);
  EXPECT_FALSE(reader.Write(kLargeInput));
  EXPECT_TRUE(reader.Wait().timedOut);
}

TEST(ProcessLauncher, ABackgroundChildIsFedReadSignalledAndWaitedFor) {
  ProcessOptions opts = shell();
  Child child({"-c", "echo ready >&2; read line; echo \"got $line\"; exec cat"}, opts);
  ASSERT_TRUE(child.WaitForOutput([](const std::string&, const std::string& err) { return err == "ready\n"; }))
      << child.Err();
  ASSERT_TRUE(child.Write("one\n"));
  ASSERT_TRUE(child.WaitForOutput([](const std::string& out, const std::string&) { return out == "got one\n"; }));
  ASSERT_TRUE(child.Write("two\n"));
  ASSERT_TRUE(child.WaitForOutput([](const std::string& out, const std::string&) { return out.ends_with("two\n"); }));
  EXPECT_EQ(child.Out(), "got one\ntwo\n");
  child.Signal(SIGTERM);
  ProcessResult r = child.Wait();
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, "got one\ntwo\n");
  EXPECT_EQ(r.err, "ready\n");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(child.Wait().status, r.status);  // the same again
  child.Signal(SIGKILL);                      // nothing once it has ended
  EXPECT_FALSE(child.Write("late\n"));

  // A wait for output that never comes ends with the child.
  Child quiet({"-c", "exit 7"}, opts);
  EXPECT_FALSE(quiet.WaitForOutput([](const std::string& out, const std::string&) { return !out.empty(); }));
  EXPECT_EQ(quiet.Wait().status, 7);
}

TEST(ProcessLauncher, AChildIsKilledAndReapedWhenItsObjectGoes) {
  long pid = 0;
  {
    Child child({"-c", "exec sleep 600"}, shell());
    pid = child.Pid();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  }
  // Reaped: no such process, not even a zombie.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessLauncher, StreamsAsTheChildIsGivenThem) {
  struct Case {
    std::string name;
    Stdout stdoutTo;
    int status;
    std::string err;
  } cases[] = {
      {"collected", Stdout::kCollected, 0, ""},
      // No output stream: writing fails with the system's reason.
      {"absent", Stdout::kAbsent, 1, "zelk version: write output: bad file descriptor\n"},
      // A broken pipe: the child has the default action for SIGPIPE,
      // although the test process ignores it.
      {"a broken pipe", Stdout::kBrokenPipe, 128 + SIGPIPE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts;
    opts.binary = ZELK_BINARY_PATH;
    opts.stdoutTo = c.stdoutTo;
    ProcessResult r = RunProcess({"version"}, opts);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.starts_with("zelk "), c.stdoutTo == Stdout::kCollected) << r.out;
  }

  // Streams larger than a pipe are read while the test does other things.
  ProcessOptions opts = shell();
  Child big({"-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"}, opts);
  ProcessResult r = big.Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 3000000u);
  EXPECT_EQ(r.err.size(), 2000000u);

  // A program that cannot be started.
  opts.binary = "/nonexistent/program";
  r = RunProcess({}, opts);
  EXPECT_EQ(r.status, 127);
  EXPECT_EQ(r.err, "cannot start /nonexistent/program: No such file or directory");
  EXPECT_THROW(Child(std::vector<std::string>{}, opts), std::runtime_error);
}

TEST(ProcessLauncher, AForkedBodyRunsInAProcessOfItsOwn) {
  const long parent = ::getpid();
  Child child([parent] {
    const std::string text = ::getpid() != parent ? "another process" : "the same process";
    return ::write(1, text.data(), text.size()) > 0 ? 5 : 1;
  });
  ProcessResult r = child.Wait();
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "another process");
}

}  // namespace
}  // namespace zelk::testing
