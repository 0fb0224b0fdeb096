#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace zelk::testing {

namespace {

void closePipe(int p[2]) {
  if (p[0] >= 0) close(p[0]);
  if (p[1] >= 0) close(p[1]);
}

}  // namespace

namespace {

// The program under test: the built zelk, or the program ZELK_TEST_PROGRAM
// names (build-windows/zelk.exe), started through ZELK_TEST_LAUNCHER when
// that is set (an absolute path to wine); the launcher's own variables
// (WINEPREFIX, WINEDEBUG, ...) are then passed on.
std::string programUnderTest() {
  const char* p = std::getenv("ZELK_TEST_PROGRAM");
  return p && *p ? p : ZELK_BINARY_PATH;
}

std::string launcher() {
  const char* l = std::getenv("ZELK_TEST_LAUNCHER");
  return l ? l : "";
}

ProcessResult runOnce(const std::vector<std::string>& args, const ProcessOptions& opts);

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

namespace {

// A child that ends without reading all its input must not end the test
// writing it (EPIPE instead of SIGPIPE); a handler of the test's own stays.
void ignoreSigpipe() {
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
}

// The child's environment: PATH, HOME, LANG, LC_ALL and TMPDIR of the
// test's own, the launcher's variables when there is one, then opts.env.
std::vector<std::string> childEnvironment(const ProcessOptions& opts, bool launched) {
  std::map<std::string, std::string> env;
  for (const char* keep : {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  if (launched) {
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      if (kv.starts_with("WINE") && kv.find('=') != std::string_view::npos) {
        env[std::string(kv.substr(0, kv.find('=')))] = std::string(kv.substr(kv.find('=') + 1));
      }
    }
  }
  for (const auto& [k, v] : opts.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  return envStrings;
}

ProcessResult runOnce(const std::vector<std::string>& args, const ProcessOptions& opts) {
  ignoreSigpipe();
  std::string binary = opts.binary.empty() ? programUnderTest() : opts.binary;
  const std::string launchWith = opts.binary.empty() ? launcher() : "";
  std::vector<std::string> envStrings = childEnvironment(opts, !launchWith.empty());
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings;
  if (!launchWith.empty()) {
    argStrings.push_back(launchWith);
    argStrings.push_back(binary);
    binary = launchWith;
  } else {
    argStrings.push_back(binary);
  }
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    if (!opts.stdoutFile.empty()) {
      int fd = open(opts.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
    } else {
      dup2(out[1], 1);
    }
    dup2(err[1], 2);
    signal(SIGPIPE, SIG_DFL);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in[0] = out[1] = err[1] = -1;

  ProcessResult result;
  size_t written = 0;
  if (opts.stdinText.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    struct pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) fds[outIdx = n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[errIdx = n++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) fds[inIdx = n++] = {in[1], POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(in[1], opts.stdinText.data() + written, opts.stdinText.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written == opts.stdinText.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
    for (auto [idx, fd, open, dst] : {std::tuple{outIdx, out[0], &outOpen, &result.out},
                                      std::tuple{errIdx, err[0], &errOpen, &result.err}}) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        dst->append(buf, static_cast<size_t>(r));
      } else {
        *open = false;
      }
    }
  }
  closePipe(in);
  closePipe(out);
  closePipe(err);
  int st = 0;
  struct rusage usage {};
  while (wait4(pid, &st, 0, &usage) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  result.maxRssKiB = usage.ru_maxrss;
  return result;
}

}  // namespace

struct BackgroundProcess::Impl {
  TempDir dir;
  std::string outPath, errPath;
  pid_t pid = -1;
  int status = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread watchdog;

  // Reaps the child if it has ended; true while it runs. The pid is
  // cleared under the lock, so that the watchdog never signals a pid that
  // another process may have taken since.
  bool running() {
    std::lock_guard<std::mutex> lock(mu);
    if (pid <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      status = st;
      pid = -1;
      return false;
    }
    return true;
  }
};

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& args, const ProcessOptions& opts,
                                     std::chrono::seconds deadline)
    : impl_(std::make_unique<Impl>()) {
  if (opts.binary.empty()) throw std::runtime_error("BackgroundProcess needs a binary");
  ignoreSigpipe();

  impl_->outPath = impl_->dir.file("stdout");
  impl_->errPath = impl_->dir.file("stderr");
  std::vector<std::string> envStrings = childEnvironment(opts, false);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{opts.binary};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Everything the child needs is made before fork: the test has threads.
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open(impl_->outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(impl_->errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0 || err < 0) throw std::runtime_error("BackgroundProcess: cannot open its streams");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    setpgid(0, 0);  // its own group, so that Stop reaches what it starts in turn
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  close(in);
  close(out);
  close(err);
  impl_->pid = pid;
  Impl* p = impl_.get();
  p->watchdog = std::thread([p, pid, deadline] {
    std::unique_lock<std::mutex> lock(p->mu);
    if (!p->cv.wait_for(lock, deadline, [p] { return p->stopping; }) && p->pid == pid) {
      std::cerr << "[ DEADLINE ] background process " << pid << " killed after " << deadline.count() << " s"
                << std::endl;
      kill(-pid, SIGKILL);
    }
  });
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

std::string BackgroundProcess::Output() const { return ReadFileOrDie(impl_->outPath); }
std::string BackgroundProcess::Errors() const { return ReadFileOrDie(impl_->errPath); }

bool BackgroundProcess::Running() { return impl_->running(); }

bool BackgroundProcess::WaitFor(const std::function<bool(const std::string&)>& ready,
                                std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready(Output() + Errors())) return true;
    if (!Running() || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int BackgroundProcess::Stop(std::chrono::milliseconds grace) {
  if (impl_->running()) {
    pid_t pid = impl_->pid;
    kill(-pid, SIGTERM);
    auto end = std::chrono::steady_clock::now() + grace;
    while (impl_->running() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (impl_->running()) {
      kill(-pid, SIGKILL);
      int st = 0;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard<std::mutex> lock(impl_->mu);
      impl_->status = st;
      impl_->pid = -1;
    }
  }
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->watchdog.joinable()) impl_->watchdog.join();
  int st = impl_->status;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool ProgramIsWindows() {
  const std::string p = programUnderTest();
  return p.size() > 4 && p.compare(p.size() - 4, 4, ".exe") == 0;
}

bool ProgramRunsUnderWine() {
  const char* l = std::getenv("ZELK_TEST_LAUNCHER");
  return ProgramIsWindows() && l && *l;
}

std::string ProgramPath(const std::string& path) {
  std::string out = path;
  if (ProgramIsWindows()) std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

ProcessResult RunZelk(const std::vector<std::string>& args, const std::string& home, const std::string& stdinText) {
  ProcessOptions opts;
  if (!home.empty()) opts.env["ZELK_CLI_HOME"] = home;
  opts.stdinText = stdinText;
  return RunProcess(args, opts);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable even when a test took permissions away.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace zelk::testing
