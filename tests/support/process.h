// Child processes for the tests: the one way a test starts a program (the
// built zelk, zelk-gateway, a shell, a helper) or, on POSIX systems, a
// forked copy of itself. Every child started here
//
//   - has a deadline (ProcessOptions::deadline): a child still running then
//     is killed, with everything it started, and its result says so;
//   - starts with the default action for SIGPIPE, while the test process
//     ignores SIGPIPE from the first start on (unless it set a handler of
//     its own): writing to a child that has ended is a failed write, never
//     the end of the test run;
//   - has its output and error streams read as it writes them, so it never
//     blocks on a full pipe, whatever the test is doing meanwhile;
//   - is killed and reaped when its Child object goes.
//
// Two ways to use it:
//
//   RunProcess(args, opts)      start, feed opts.stdinText, wait for the end:
//                               status, both streams, peak memory.
//
//   Child gw(args, opts);       start in the background, then any of
//   gw.Write(text);             feed the input (false once it stopped reading)
//   gw.CloseInput();
//   gw.WaitForOutput(done);     wait until done(out, err) holds (a log line),
//                               the child ends, or the deadline passes (or
//                               a shorter time given with it)
//   gw.WaitForEnd(within);      wait until it ended (or within passed)
//   gw.Out(); gw.Err();         what it wrote so far
//   gw.Signal(SIGTERM);         (POSIX) a signal; Kill() on every system
//   ProcessResult r = gw.Wait();  close the input and wait for the end
//
// A Child is used from one test thread; its streams are read by a thread
// of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::testing {

namespace internal {
struct ChildRecord;
}  // namespace internal

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long maxRssKiB = 0;     // the child's peak resident set size (POSIX)
  bool timedOut = false;  // killed at its deadline (err then ends with a line saying so)
};

// Where a child's output stream goes.
enum class Stdout {
  kCollected,   // into ProcessResult::out, or the file ProcessOptions::stdoutFile names
  kAbsent,      // nowhere: the child starts without an output stream
  kBrokenPipe,  // a pipe whose reading end is already closed: every write fails
};

struct ProcessOptions {
  // Variables set on top of a minimal environment (PATH, HOME, LANG and the
  // sanitizers' settings are copied from the test's own); a value of
  // std::nullopt removes the name.
  std::map<std::string, std::optional<std::string>> env;
  // Written to the child's input, which is then closed (RunProcess only; a
  // Child is fed with Write).
  std::string stdinText;
  std::string binary;  // defaults to the program under test
  Stdout stdoutTo = Stdout::kCollected;
  // When set, the output stream goes to this file (created or truncated)
  // instead of ProcessResult::out, for outputs too large to hold.
  std::string stdoutFile;
  // The longest the child may run, from its start.
  std::chrono::milliseconds deadline = std::chrono::seconds(60);
};

#if defined(_WIN32)
// One argument as it must stand in a Windows command line for the C
// runtime's parser to hand it back unchanged: quoted when it is empty or
// holds blanks or quotes, with the backslashes before a quote doubled.
std::wstring QuoteArgument(const std::wstring& arg);
#endif

// A child process running in the background (see the top of this file).
class Child {
 public:
  // Starts opts.binary (by default the program under test, through its
  // launcher when it has one) with args. Throws std::runtime_error when it
  // cannot be started.
  explicit Child(const std::vector<std::string>& args, const ProcessOptions& opts = {});
#if !defined(_WIN32)
  // A forked copy of this process that runs body and ends with its result;
  // no program is started, opts.binary and opts.env are not used. For tests
  // that need a second process of their own (another user's, a writer killed
  // at a random moment). What body writes to descriptors 1 and 2 is
  // collected.
  explicit Child(const std::function<int()>& body, const ProcessOptions& opts = {});
#endif
  // Kills a child still running (with what it started) and reaps it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  long Pid() const;

  // Writes data to the child's input; false when the child no longer reads
  // it (it closed its input or ended) or the deadline passed first.
  bool Write(std::string_view data);
  // Closes the child's input: it reads the end of its input next.
  void CloseInput();

  // What the child wrote so far.
  std::string Out() const;
  std::string Err() const;

  // Waits until done holds for what the child wrote so far (checked each
  // time it writes), the child ends, or its deadline (or, when given, the
  // time within) passes; whether done held.
  bool WaitForOutput(const std::function<bool(const std::string& out, const std::string& err)>& done,
                     std::optional<std::chrono::milliseconds> within = std::nullopt);

  // Waits until the child has ended and its streams are closed, or within
  // (or its deadline) has passed; whether it ended.
  bool WaitForEnd(std::chrono::milliseconds within);

#if !defined(_WIN32)
  // Sends sig to the child; nothing once it has ended.
  void Signal(int sig);
#endif
  // Ends the child at once (SIGKILL, TerminateProcess); nothing once it has
  // ended.
  void Kill();

  // Closes the input, waits for the child to end (killing it at its
  // deadline) and for its streams to close, and returns what it did. Later
  // calls return the same.
  ProcessResult Wait();

  struct State;  // each system's

 private:
  // What both systems keep of the child (child_record.h).
  internal::ChildRecord& record() const;
  // Waits for the child's end and for its streams' (or for its deadline).
  void join();

  std::unique_ptr<State> state_;
};

// Runs a program to its end: starts it as Child does, writes
// opts.stdinText to its input (as far as it reads it) and closes the input,
// and returns what it did. A program that cannot be started gives status
// 127 and the reason on err.
ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessOptions& opts = {});

// Shorthand: runs zelk with ZELK_CLI_HOME set to home (when not empty).
ProcessResult RunZelk(const std::vector<std::string>& args, const std::string& home = "",
                      const std::string& stdinText = "");

// Whether the program under test is the Windows one (zelk.exe, started
// through Wine by the Linux tests, or natively by the Windows tests). Checks
// of what one system alone has (POSIX modes) are made only where they apply.
bool ProgramIsWindows();

// Whether the program under test is the Windows one running under Wine
// (make windows-test), whose system libraries differ from Windows' own in
// ways the tests name where they meet them.
bool ProgramRunsUnderWine();

// A path as the program under test writes it in its messages: cleaned with
// its system's separator ("/tmp/x/f" reads "\tmp\x\f" for zelk.exe).
std::string ProgramPath(const std::string& path);

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFileOrDie(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& content);

}  // namespace zelk::testing
