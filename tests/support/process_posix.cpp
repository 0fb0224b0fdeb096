// POSIX side of process.h: fork and exec with pipes for the three streams,
// one reader thread per child that also reaps it (through a pidfd) and
// kills its process group at the deadline, and the program under test
// started through its launcher when there is one (Wine).
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "tests/support/child_record.h"

extern char** environ;

namespace zelk::testing {

namespace {

using Clock = std::chrono::steady_clock;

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

// A child that has ended reads nothing more: from the first start on, a
// write to its input fails with EPIPE instead of ending the test process.
// A handler the test set itself stays.
void ignoreSigpipe() {
  struct sigaction old {};
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] void cannot(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A descriptor away from 0, 1 and 2, closed on exec, so that the child's
// dup2 onto those never meets the descriptor itself.
int highDescriptor(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  if (moved < 0) cannot("fcntl");
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) cannot("pipe");
    read = highDescriptor(p[0]);
    write = highDescriptor(p[1]);
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  int takeRead() { return std::exchange(read, -1); }
  int takeWrite() { return std::exchange(write, -1); }
};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

struct Child::State : internal::ChildRecord {
  pid_t pid = -1;
  int pidfd = -1;   // -1 where the system has none: the reader then looks every 20 ms
  int in = -1;      // the writing end of the child's input, non-blocking
  int out = -1;     // the reading ends of its streams, -1 when not collected
  int err = -1;
  Pipe wake;        // a byte here stops the reader
  std::thread reader;

  ~State() {
    for (int fd : {pidfd, in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Kills the child and everything in its process group; the lock is held.
  void killAll() {
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  // Waits for the child, blocking or not; true once it is reaped. The lock
  // is held, so that no signal goes to a pid the system has handed on.
  bool reap(bool block) {
    if (reaped) return true;
    int st = 0;
    struct rusage usage {};
    pid_t got;
    do {
      got = ::wait4(pid, &st, block ? 0 : WNOHANG, &usage);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    reaped = true;
    status = got < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    maxRssKiB = usage.ru_maxrss;
    changed.notify_all();
    return true;
  }

  // The reader: collects both streams, reaps the child when it ends, kills
  // it at the deadline or when asked to stop.
  void run() {
    char buf[65536];
    for (;;) {
      struct pollfd fds[4];
      int n = 0;
      int outIdx = -1, errIdx = -1, pidIdx = -1;
      if (out >= 0) fds[outIdx = n++] = {out, POLLIN, 0};
      if (err >= 0) fds[errIdx = n++] = {err, POLLIN, 0};
      bool ended;
      {
        std::lock_guard lock(m);
        ended = reaped;
      }
      if (ended && out < 0 && err < 0) break;
      if (!ended && pidfd >= 0) fds[pidIdx = n++] = {pidfd, POLLIN, 0};
      const int wakeIdx = n;
      fds[n++] = {wake.read, POLLIN, 0};

      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        // Whatever still runs is killed; streams that something outside
        // the child's group still holds are left unread.
        std::lock_guard lock(m);
        if (!reaped) {
          timedOut = true;
          killAll();
          reap(true);
        }
        break;
      }
      int timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      if (!ended && pidfd < 0) timeout = std::min(timeout, 20);
      if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[wakeIdx].revents) {
        std::lock_guard lock(m);
        killAll();
        reap(true);
        break;
      }
      for (auto [idx, fd, text] : {std::tuple{outIdx, &out, &outText}, std::tuple{errIdx, &err, &errText}}) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(*fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        std::lock_guard lock(m);
        if (got > 0) {
          text->append(buf, static_cast<size_t>(got));
        } else {
          ::close(*fd);
          *fd = -1;
        }
        changed.notify_all();
      }
      if (!ended && (pidIdx < 0 || fds[pidIdx].revents)) {
        std::lock_guard lock(m);
        reap(false);
      }
    }
    std::lock_guard lock(m);
    finished = true;
    changed.notify_all();
  }

  void startReader() {
    reader = std::thread([this] { run(); });
  }

  void stopReader() {
    if (!reader.joinable()) return;
    writeAll(wake.write, "x");
    reader.join();
  }
};

namespace {

// Fills what the parent keeps of a started child.
void adopt(Child::State& s, pid_t pid, const ProcessOptions& opts, Pipe& in, Pipe& out, Pipe& err) {
  s.pid = pid;
  s.start(opts.deadline);
  // (The system call itself: glibc 2.36 declares its wrapper for C alone.)
  s.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (s.pidfd >= 0) s.pidfd = highDescriptor(s.pidfd);
  s.in = in.takeWrite();
  ::fcntl(s.in, F_SETFL, O_NONBLOCK);
  s.out = out.takeRead();
  s.err = err.takeRead();
  s.startReader();
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const ProcessOptions& opts) : state_(std::make_unique<State>()) {
  ignoreSigpipe();
  std::string binary = opts.binary.empty() ? programUnderTest() : opts.binary;
  const std::string launchWith = opts.binary.empty() ? launcher() : "";
  std::map<std::string, std::string> env;
  // A few variables of the test's own, the sanitizers' settings among them
  // (make check), so that a finding in a child is fatal there too.
  for (const char* keep :
       {"PATH", "HOME", "LANG", "LC_ALL", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  if (!launchWith.empty()) {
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

  Pipe in, out, err, broken, started;
  broken.closeRead();
  const char* stdoutFile = opts.stdoutFile.empty() ? nullptr : opts.stdoutFile.c_str();
  // fork and exec rather than posix_spawn: a child that shares this
  // process's memory until its exec (as posix_spawn's does) is charged with
  // this process's peak memory, and the tests measure the child's.
  const pid_t pid = ::fork();
  if (pid < 0) cannot("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here: the test process has threads.
    // Its own process group, so that the deadline ends a shell's children
    // with the shell; the default action for SIGPIPE and no blocked
    // signals, as a shell would start it.
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    bool ok = ::dup2(in.read, 0) == 0;
    if (opts.stdoutTo == Stdout::kAbsent) {
      ::close(1);
    } else if (opts.stdoutTo == Stdout::kBrokenPipe) {
      ok = ok && ::dup2(broken.write, 1) == 1;
    } else if (stdoutFile) {
      const int fd = ::open(stdoutFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ok = ok && fd >= 0 && ::dup2(fd, 1) == 1;
    } else {
      ok = ok && ::dup2(out.write, 1) == 1;
    }
    ok = ok && ::dup2(err.write, 2) == 2;
    if (ok) ::execve(binary.c_str(), argv.data(), envp.data());
    // Why it could not start, for the parent; the pipe closes on exec.
    const int why = errno;
    (void)!::write(started.write, &why, sizeof why);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // as the child does: whichever comes first
  started.closeWrite();
  int why = 0;
  ssize_t got;
  do {
    got = ::read(started.read, &why, sizeof why);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof why)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    errno = why;
    cannot("cannot start " + binary);
  }
  if (opts.stdoutTo != Stdout::kCollected || !opts.stdoutFile.empty()) out.closeRead();
  adopt(*state_, pid, opts, in, out, err);
}

Child::Child(const std::function<int()>& body, const ProcessOptions& opts) : state_(std::make_unique<State>()) {
  ignoreSigpipe();
  Pipe in, out, err;
  // Nothing buffered here may be written twice.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) cannot("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in.read, 0);
    ::dup2(out.write, 1);
    ::dup2(err.write, 2);
    for (int fd : {in.write, out.read, err.read}) ::close(fd);
    int rc = 125;
    try {
      rc = body();
    } catch (...) {
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  ::setpgid(pid, pid);  // as the child does: whichever comes first
  adopt(*state_, pid, opts, in, out, err);
}

Child::~Child() {
  if (!state_) return;
  state_->stopReader();
}

long Child::Pid() const { return state_->pid; }

bool Child::Write(std::string_view data) {
  State& s = *state_;
  while (!data.empty()) {
    if (s.in < 0) return false;
    ssize_t n = ::write(s.in, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(s.deadline - Clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {s.in, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      continue;
    }
    CloseInput();  // EPIPE: the child no longer reads
    return false;
  }
  return true;
}

void Child::CloseInput() {
  if (state_->in >= 0) ::close(state_->in);
  state_->in = -1;
}

void Child::Signal(int sig) {
  std::lock_guard lock(state_->m);
  if (!state_->reaped) ::kill(state_->pid, sig);
}

void Child::Kill() {
  std::lock_guard lock(state_->m);
  state_->killAll();
}

internal::ChildRecord& Child::record() const { return *state_; }

void Child::join() {
  if (state_->reader.joinable()) state_->reader.join();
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
