// The loopback server of the benchmarks: answers every request with a fixed
// document chosen by the request's path, as fast as a socket allows, so that
// the clients measured against it (zelk and the curl program) are what the
// figures show.
//
//   zelk_bench_server [--port N] [--record FILE] ROUTE... DEFAULT
//
// ROUTE is PATH=FILE: a request whose path (without query) is PATH gets
// FILE's bytes; any other request gets DEFAULT's. Answers are 200 with
// Content-Type: application/json and a Content-Length; connections are kept
// open for further requests (HTTP/1.1). The port (0: an ephemeral one) is
// printed on the first line of the standard output once the server listens.
// With --record, a request for /__bench/record-next (answered with an empty
// 204) makes the server write the head and body of the next request to FILE,
// so that a benchmark can replay zelk's exact request with another client;
// other requests are answered without that detour. The server runs until it
// is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace {

struct Answer {
  std::string head;  // status line and headers, blank line included
  std::string body;
};

std::map<std::string, Answer> gAnswers;  // by file: routes to one file share its bytes
std::map<std::string, const Answer*, std::less<>> gRoutes;
const Answer* gDefault = nullptr;
std::string gRecordPath;
std::mutex gRecordMu;
std::atomic<bool> gRecordNext{false};
constexpr std::string_view kRecordNext = "/__bench/record-next";
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "zelk_bench_server: %s\n", message.c_str());
  std::exit(1);
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) die("stat " + path + ": " + std::strerror(errno));
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("read " + path + ": " + (n < 0 ? std::strerror(errno) : "short file"));
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return data;
}

const Answer* answerOf(const std::string& file) {
  auto it = gAnswers.find(file);
  if (it != gAnswers.end()) return &it->second;
  Answer a;
  a.body = readFile(file);
  a.head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) +
           "\r\n\r\n";
  return &gAnswers.emplace(file, std::move(a)).first->second;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t contentLength(std::string_view head) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    constexpr std::string_view kName = "content-length:";
    if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      return std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
    }
  }
  return 0;
}

void record(std::string_view head, std::string_view body) {
  std::lock_guard<std::mutex> lock(gRecordMu);
  std::string tmp = gRecordPath + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return;
  std::fwrite(head.data(), 1, head.size(), f);
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), gRecordPath.c_str());
}

void serve(int fd) {
  std::string buf;
  char chunk[16 * 1024];
  // Appends what the peer sends next; false (the socket closed) at its end.
  auto receive = [&] {
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return false;
      }
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return;
    }
    const std::string head = buf.substr(0, end + 4);
    const size_t bodySize = contentLength(head);
    while (buf.size() < end + 4 + bodySize) {
      if (!receive()) return;
    }
    // "METHOD TARGET HTTP/1.1": the path is the target up to "?".
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    std::string_view target = std::string_view(head).substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view path = target.substr(0, target.find('?'));
    if (!gRecordPath.empty() && path == kRecordNext) {
      gRecordNext = true;
      buf.erase(0, end + 4 + bodySize);
      if (!writeAll(fd, kNoContent)) {
        ::close(fd);
        return;
      }
      continue;
    }
    if (gRecordNext.exchange(false)) record(head, std::string_view(buf).substr(end + 4, bodySize));
    buf.erase(0, end + 4 + bodySize);
    auto it = gRoutes.find(path);
    const Answer& a = *(it == gRoutes.end() ? gDefault : it->second);
    if (!writeAll(fd, a.head) || !writeAll(fd, a.body)) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  std::string defaultFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--record" && i + 1 < argc) {
      gRecordPath = argv[++i];
    } else if (auto eq = arg.find('='); eq != std::string_view::npos && arg.front() == '/') {
      gRoutes.emplace(std::string(arg.substr(0, eq)), answerOf(std::string(arg.substr(eq + 1))));
    } else if (defaultFile.empty()) {
      defaultFile = arg;
    } else {
      die("usage: zelk_bench_server [--port N] [--record FILE] [/PATH=FILE...] DEFAULT-FILE");
    }
  }
  if (defaultFile.empty()) die("usage: zelk_bench_server [--port N] [--record FILE] [/PATH=FILE...] DEFAULT-FILE");
  gDefault = answerOf(defaultFile);

  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ls < 0) die(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die(std::string("bind: ") + std::strerror(errno));
  if (::listen(ls, 128) != 0) die(std::string("listen: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die(std::string("accept: ") + std::strerror(errno));
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd).detach();
  }
}
