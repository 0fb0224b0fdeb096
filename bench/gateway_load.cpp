// Concurrent load on an HTTP server (zelk-gateway, or nginx serving the same
// answer as a file, so that the two are measured by one generator): C
// clients, each sending R requests one after the other, a connection each
// (as zelk makes them). Prints one JSON object:
//
//   {"requests": N, "failed": F, "seconds": S, "requests_per_second": X,
//    "p50_ms": ..., "p99_ms": ..., "max_ms": ...}
//
//   zelk_bench_gateway_load --port P [--token T] [--mode M] [--path PATH]
//                           [--clients C] [--requests R]
//                           [--idle N] [--slow N] [--timeout SECONDS]
//                           [--interval MS]
//
// Modes:
//   mixed  creates of organisations (POST /organizations/v1, 201) and reads
//          of what was created, in turn (the default)
//   get    GET PATH, every answer 200
//   post   POST a small JSON document to PATH, every answer 2xx
//
// With --idle N and --slow N, N connections that send nothing and N that
// send a request a byte a second (half of them within the head, half within
// a body of 1 MiB they declared) are held open while the clients run; any the
// server closes is opened again. The figures are then those of the clients
// under that pressure (run them with --clients 1 for the latency of one
// normal request, and --interval to spread the requests over the time the
// server takes to give up on the pressing connections). A request not
// answered within --timeout (default 10 s) fails. With --interval, a client
// waits that many milliseconds after each answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// The idle and slow connections, kept open by one thread until stopped.
class Pressure {
 public:
  Pressure(int port, int idle, int slow) : port_(port) {
    for (int i = 0; i < idle + slow; ++i) {
      Conn c;
      c.slow = i >= idle;
      c.inBody = c.slow && (i - idle) % 2 == 1;
      conns_.push_back(c);
    }
    for (auto& c : conns_) open(c);
    thread_ = std::thread([this] { run(); });
  }
  ~Pressure() {
    stop_ = true;
    thread_.join();
    for (auto& c : conns_) {
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  int reopened() const { return reopened_; }
  int open() const {
    return static_cast<int>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.fd >= 0; }));
  }

 private:
  struct Conn {
    int fd = -1;
    bool slow = false;
    bool inBody = false;  // sends its head at once, then its body slowly
    size_t sent = 0;
  };

  std::string head() const {
    return "POST /organizations/v1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n";
  }

  void open(Conn& c) {
    c.fd = connectTo(port_);
    c.sent = 0;
    if (c.fd >= 0 && c.inBody) {
      std::string h = head();
      ssize_t n = ::send(c.fd, h.data(), h.size(), MSG_NOSIGNAL);
      c.sent = n > 0 ? static_cast<size_t>(n) : 0;
    }
  }

  // One more byte of its request: of the head, then of the body.
  void trickle(Conn& c) {
    std::string h = head();
    char byte = c.sent < h.size() ? h[c.sent] : ' ';
    if (::send(c.fd, &byte, 1, MSG_NOSIGNAL) == 1) ++c.sent;
  }

  void run() {
    auto nextByte = Clock::now();
    std::vector<pollfd> fds(conns_.size());
    char sink[4096];
    while (!stop_) {
      for (size_t i = 0; i < conns_.size(); ++i) fds[i] = {conns_[i].fd, POLLIN, 0};
      ::poll(fds.data(), fds.size(), 100);
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          // An answer or the end: the server gave up on it; open another.
          while (::recv(c.fd, sink, sizeof sink, 0) > 0) {
          }
          ::close(c.fd);
          c.fd = -1;
        }
        if (c.fd < 0 && !stop_) {
          open(c);
          ++reopened_;
        }
      }
      if (Clock::now() >= nextByte) {
        nextByte += std::chrono::seconds(1);
        for (auto& c : conns_) {
          if (c.slow && c.fd >= 0) trickle(c);
        }
      }
    }
  }

  int port_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0, clients = 50, requests = 200, idle = 0, slow = 0, timeout = 10, interval = 0;
  std::string token, mode = "mixed", path;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--requests")) requests = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--token")) token = argv[i + 1];
    else if (!std::strcmp(argv[i], "--mode")) mode = argv[i + 1];
    else if (!std::strcmp(argv[i], "--path")) path = argv[i + 1];
    else if (!std::strcmp(argv[i], "--idle")) idle = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--slow")) slow = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--timeout")) timeout = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--interval")) interval = std::atoi(argv[i + 1]);
  }
  bool known = mode == "mixed" || ((mode == "get" || mode == "post") && !path.empty());
  if (port <= 0 || clients <= 0 || requests <= 0 || idle < 0 || slow < 0 || timeout <= 0 || interval < 0 || !known ||
      (mode == "mixed" && token.empty())) {
    std::fprintf(stderr,
                 "usage: zelk_bench_gateway_load --port P [--token T] [--mode mixed|get|post] [--path PATH] "
                 "[--clients C] [--requests R] [--idle N] [--slow N] [--timeout SECONDS] [--interval MS]\n");
    return 2;
  }
  // A thousand connections and more need the descriptors.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  std::unique_ptr<Pressure> pressure;
  if (idle + slow > 0) {
    pressure = std::make_unique<Pressure>(port, idle, slow);
    // Every pressing connection is open and the slow ones have sent a
    // first byte before the clients start.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }

  std::atomic<int> failed{0};
  std::mutex mu;
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(clients) * requests);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(false);
      cli.set_connection_timeout(timeout);
      cli.set_read_timeout(timeout);
      cli.set_write_timeout(timeout);
      httplib::Headers auth;
      if (!token.empty()) auth.emplace("Authorization", "Bearer " + token);
      std::vector<double> mine;
      std::string last;
      for (int n = 0; n < requests; ++n) {
        auto t0 = Clock::now();
        bool ok = false;
        std::string body = "{\"client\":" + std::to_string(c) + ",\"n\":" + std::to_string(n) + "}";
        if (mode == "get") {
          auto r = cli.Get(path, auth);
          ok = r && r->status == 200;
        } else if (mode == "post") {
          auto r = cli.Post(path, auth, body, "application/json");
          ok = r && r->status / 100 == 2;
        } else if (n % 2 == 0 || last.empty()) {
          auto r = cli.Post("/organizations/v1", auth, body, "application/json");
          ok = r && r->status == 201;
          if (ok) last = r->get_header_value("Location");
        } else {
          auto r = cli.Get(last, auth);
          ok = r && r->status == 200;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!ok) ++failed;
        if (interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
      }
      std::lock_guard<std::mutex> lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::string extra;
  if (pressure) {
    extra = ", \"pressing_open\": " + std::to_string(pressure->open()) +
            ", \"pressing_reopened\": " + std::to_string(pressure->reopened());
    pressure.reset();
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))]; };
  std::printf(
      "{\"requests\": %zu, \"failed\": %d, \"seconds\": %.3f, \"requests_per_second\": %.0f, \"p50_ms\": %.3f, "
      "\"p99_ms\": %.3f, \"max_ms\": %.3f%s}\n",
      latencies.size(), failed.load(), seconds, latencies.size() / seconds, pct(0.5), pct(0.99), latencies.back(),
      extra.c_str());
  return 0;
}
