// Concurrent load on zelk-gateway: C clients, each sending R requests one
// after the other (a connection each, as zelk makes them): creates of
// organisations and reads of what was created, in turn. Prints one JSON
// object:
//
//   {"requests": N, "failed": F, "seconds": S, "requests_per_second": X,
//    "p50_ms": ..., "p99_ms": ...}
//
//   zelk_bench_gateway_load --port P --token T [--clients C] [--requests R]
#include <httplib.h>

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

int main(int argc, char** argv) {
  int port = 0, clients = 50, requests = 200;
  std::string token;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--requests")) requests = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--token")) token = argv[i + 1];
  }
  if (port <= 0 || clients <= 0 || requests <= 0 || token.empty()) {
    std::fprintf(stderr, "usage: zelk_bench_gateway_load --port P --token T [--clients C] [--requests R]\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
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
      httplib::Headers auth{{"Authorization", "Bearer " + token}};
      std::vector<double> mine;
      std::string last;
      for (int n = 0; n < requests; ++n) {
        auto t0 = Clock::now();
        bool ok = false;
        if (n % 2 == 0 || last.empty()) {
          std::string body = "{\"client\":" + std::to_string(c) + ",\"n\":" + std::to_string(n) + "}";
          auto r = cli.Post("/organizations/v1", auth, body, "application/json");
          ok = r && r->status == 201;
          if (ok) last = r->get_header_value("Location");
        } else {
          auto r = cli.Get(last, auth);
          ok = r && r->status == 200;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!ok) ++failed;
      }
      std::lock_guard<std::mutex> lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))]; };
  std::printf(
      "{\"requests\": %zu, \"failed\": %d, \"seconds\": %.3f, \"requests_per_second\": %.0f, \"p50_ms\": %.3f, "
      "\"p99_ms\": %.3f}\n",
      latencies.size(), failed.load(), seconds, latencies.size() / seconds, pct(0.5), pct(0.99));
  return 0;
}
