/*
 * Both loopback helpers are built on raw POSIX sockets. RefusingPort binds a socket to a port the
 * system picks and never listens on it, so the port stays held while connections to it are
 * refused. RecordingRelay listens on its own such port and runs one thread that accepts clients
 * one at a time. For each client it connects to the target and copies bytes both ways, adding the
 * client's bytes to a buffer under the mutex. The destructor stops the thread by writing a byte to
 * a pipe that every poll watches. The counters connections and ended, kept under the same mutex,
 * are what WaitUntilIdle waits on.
 */
#include "tests/support/fault_helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zelk::testing {

namespace {

// A TCP socket bound to 127.0.0.1 on an ephemeral port; *port receives it.
int boundSocket(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr{} leaves the port at zero, so bind lets the system choose one, and getsockname reads the
  // chosen port back into addr. When socket fails, fd < 0 short-circuits the test and the
  // constructor throws.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot bind a loopback socket");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE, which
    // would end the test process. A partial send moves data forward and loops, and a return of 0
    // counts as failure.
    ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

RefusingPort::RefusingPort() { fd_ = boundSocket(&port_); }

RefusingPort::~RefusingPort() { close(fd_); }

std::string RefusingPort::Url(std::string_view pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(pathAndQuery);
}

struct RecordingRelay::Impl {
  int listenFd = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  int target = 0;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::string clientBytes;
  int connections = 0;
  int ended = 0;

  // Relays one connection until either side closes or the relay stops;
  // false when the relay is stopping.
  bool relay(int client) {
    int server = connectLoopback(target);
    // If the target refuses, relay returns true and the caller closes the client. That connection
    // counts as ended, and accepting goes on.
    if (server < 0) return true;
    char buf[16384];
    bool running = true;
    for (;;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake pipe is checked before the sockets, so stopping wins over pending data. relay
      // then returns false, and loop ends without polling again.
      if (fds[2].revents & POLLIN) {
        running = false;
        break;
      }
      // POLLHUP and POLLERR are included so that a closed or failed peer gets read, which returns
      // 0 or -1 and ends the relay.
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) break;
        {
          std::lock_guard<std::mutex> lock(mu);
          // The bytes are recorded before they are forwarded, so ClientBytes holds them even when
          // the send to the server then fails.
          clientBytes.append(buf, static_cast<size_t>(n));
        }
        if (!sendAll(server, buf, static_cast<size_t>(n))) break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(server, buf, sizeof buf);
        if (n <= 0) break;
        if (!sendAll(client, buf, static_cast<size_t>(n))) break;
      }
    }
    close(server);
    return running;
  }

  void loop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mu);
        ++connections;
      }
      const bool running = relay(client);
      close(client);
      {
        std::lock_guard<std::mutex> lock(mu);
        ++ended;
      }
      // ended is counted before the notify, so a WaitUntilIdle woken here sees that this
      // connection is over.
      changed.notify_all();
      if (!running) return;
    }
  }
};

RecordingRelay::RecordingRelay(int targetPort) : impl_(std::make_unique<Impl>()) {
  impl_->target = targetPort;
  if (pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe");
  impl_->listenFd = boundSocket(&impl_->port);
  if (listen(impl_->listenFd, 16) != 0) throw std::runtime_error("relay: cannot listen");
  Impl* impl = impl_.get();
  // The thread holds a plain pointer to Impl. This is sound because the destructor joins the
  // thread before impl_ is freed.
  impl_->thread = std::thread([impl] { impl->loop(); });
}

RecordingRelay::~RecordingRelay() {
  char c = 0;
  while (write(impl_->wake[1], &c, 1) < 0 && errno == EINTR) {
  }
  // The join comes before the descriptors are closed, so the thread never polls or accepts on a
  // closed descriptor.
  impl_->thread.join();
  close(impl_->listenFd);
  close(impl_->wake[0]);
  close(impl_->wake[1]);
}

int RecordingRelay::port() const { return impl_->port; }

std::string RecordingRelay::ClientBytes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->clientBytes;
}

void RecordingRelay::WaitUntilIdle(int connections) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // wait_for returns after ten seconds even if the relay is not idle, and its result is ignored.
  // For example, with connections=1 and one client still relaying, connections is 1 and ended is
  // 0, so it keeps waiting.
  impl_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
    return impl_->connections >= connections && impl_->ended == impl_->connections;
  });
}

int RecordingRelay::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}

}  // namespace zelk::testing
