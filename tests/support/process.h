// Runs the built program as a child process, as a user's shell would, and
// collects what it wrote and its exit status.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long maxRssKiB = 0;  // the child's peak resident set size
};

struct ProcessOptions {
  // Variables set on top of a minimal environment (PATH, HOME, LANG are
  // copied from the test's own); a value of std::nullopt removes the name.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdinText;
  std::string binary;  // defaults to the built zelk
  // When set, the output stream goes to this file (created or truncated)
  // instead of ProcessResult::out, for outputs too large to hold.
  std::string stdoutFile;
};

#if defined(_WIN32)
// One argument as it must stand in a Windows command line for the C
// runtime's parser to hand it back unchanged: quoted when it is empty or
// holds blanks or quotes, with the backslashes before a quote doubled.
std::wstring QuoteArgument(const std::wstring& arg);
#endif

// Runs the program to its end. SIGPIPE is ignored in the test from then on:
// a child that ends without reading all of stdinText is no failure of the
// test's own.
ProcessResult RunProcess(const std::vector<std::string>& args, const ProcessOptions& opts = {});

#if !defined(_WIN32)
// A program started in the background, such as a server the test talks to:
// its output and error streams go to files, and it is killed (SIGKILL) when
// its deadline passes, so that nothing it does can hang the test run. Its
// environment is built as RunProcess builds it; it runs binary, which must
// be given.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& args, const ProcessOptions& opts, std::chrono::seconds deadline);
  ~BackgroundProcess();  // Stop()
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // What the process wrote to its output and error streams so far.
  std::string Output() const;
  std::string Errors() const;
  // Waits until ready(output + errors) holds (true), the process ends or
  // limit passes (false), looking again every few milliseconds.
  bool WaitFor(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds limit);
  bool Running();
  // SIGTERM, SIGKILL after grace, then the exit status (128 + signal).
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
#endif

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
