// Small reads beside a long one on zelk-gateway: fills one collection with
// R records, then times S reads of one record (a connection each, one after
// the other) three ways: alone; while L clients list the whole collection
// in a loop; and while, in addition, W clients create records in another
// collection. Prints one JSON object:
//
//   {"records": R, "listing_bytes": B, "listing_ms": M,
//    "alone": {"p50_ms": ..., "p99_ms": ..., "max_ms": ...},
//    "beside_listings": {..., "listings": N},
//    "beside_listings_and_writes": {..., "listings": N, "writes": N, "write_p50_ms": ..., "write_p99_ms": ...},
//    "failed": F}
//
//   zelk_bench_gateway_reads --port P --token T [--records R] [--samples S]
//                            [--interval-ms I] [--listers L] [--writers W]
//
// The small reads are sent one every I milliseconds (default 10), so that
// they spread over many listings.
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

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
};

Figures figuresOf(std::vector<double> v) {
  Figures f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) { return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]; };
  f.p50 = pct(0.5);
  f.p99 = pct(0.99);
  f.max = v.back();
  return f;
}

struct Bench {
  int port = 0;
  std::string token;
  std::atomic<int> failed{0};
  std::mutex firstMu;
  std::string firstFailure;  // what the first failed request got

  // Counts a failed request and keeps what the first one got.
  void fail(const httplib::Result& r, const char* what) {
    if (failed++ > 0) return;
    std::lock_guard<std::mutex> lock(firstMu);
    firstFailure = std::string(what) + ": " +
                   (r ? std::to_string(r->status) + " " + r->body.substr(0, 300) : httplib::to_string(r.error()));
  }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token}}; }

  httplib::Client client() const {
    httplib::Client cli("127.0.0.1", port);
    cli.set_keep_alive(false);
    cli.set_read_timeout(60, 0);
    return cli;
  }

  // Creates n records in the collection with `threads` clients.
  void fill(const std::string& collection, int n, int threads) {
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        httplib::Client cli = client();
        for (int i; (i = next++) < n;) {
          std::string body = "{\"name\":\"record-" + std::to_string(i) +
                             "\",\"tier\":\"standard\",\"tags\":[\"bench\",\"listing\"],\"seats\":" +
                             std::to_string(i % 100) + "}";
          auto r = cli.Post(collection, auth(), body, "application/json");
          if (!r || r->status != 201) fail(r, "a create");
        }
      });
    }
    for (auto& t : ts) t.join();
  }

  // One read every interval (or right after the one before, when that took
  // longer), so that the reads spread over many listings.
  std::vector<double> smallReads(const std::string& path, int samples, int intervalMs) {
    std::vector<double> out;
    httplib::Client cli = client();
    auto next = Clock::now();
    for (int i = 0; i < samples; ++i) {
      std::this_thread::sleep_until(next);
      next = Clock::now() + std::chrono::milliseconds(intervalMs);
      auto t0 = Clock::now();
      auto r = cli.Get(path, auth());
      out.push_back(msSince(t0));
      if (!r || r->status != 200) fail(r, "a small read");
    }
    return out;
  }
};

void printFigures(const char* name, const Figures& f, const std::string& more) {
  std::printf("\"%s\": {\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f%s}", name, f.p50, f.p99, f.max,
              more.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  int records = 100000, samples = 300, listers = 1, writers = 2, intervalMs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) b.port = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--token")) b.token = argv[i + 1];
    else if (!std::strcmp(argv[i], "--records")) records = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--samples")) samples = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--listers")) listers = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--writers")) writers = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--interval-ms")) intervalMs = std::atoi(argv[i + 1]);
  }
  if (b.port <= 0 || b.token.empty() || records <= 0 || samples <= 0 || listers < 1 || writers < 0 ||
      intervalMs < 0) {
    std::fprintf(stderr,
                 "usage: zelk_bench_gateway_reads --port P --token T [--records R] [--samples S] [--interval-ms I] "
                 "[--listers L] [--writers W]\n");
    return 2;
  }
  const std::string big = "/organizations/v1";
  b.fill(big, records, 8);
  std::string small;
  {
    httplib::Client cli = b.client();
    auto r = cli.Post("/registry/v1/models", b.auth(), "{\"name\":\"small\"}", "application/json");
    if (!r || r->status != 201) {
      std::fprintf(stderr, "zelk_bench_gateway_reads: cannot create the small record\n");
      return 1;
    }
    small = r->get_header_value("Location");
  }
  size_t listingBytes = 0;
  double listingMs = 0;
  {
    httplib::Client cli = b.client();
    auto t0 = Clock::now();
    auto r = cli.Get(big, b.auth());
    listingMs = msSince(t0);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "zelk_bench_gateway_reads: the listing failed\n");
      return 1;
    }
    listingBytes = r->body.size();
  }

  Figures alone = figuresOf(b.smallReads(small, samples, intervalMs));

  // The small reads again, with listings (and writes) running meanwhile.
  auto beside = [&](int writerCount, int* listings, int* writes, Figures* writeFigures) {
    std::atomic<bool> stop{false};
    std::atomic<int> started{0}, listed{0}, written{0};
    std::mutex mu;
    std::vector<double> writeTimes;
    std::vector<std::thread> ts;
    for (int l = 0; l < listers; ++l) {
      ts.emplace_back([&] {
        httplib::Client cli = b.client();
        ++started;
        while (!stop) {
          auto r = cli.Get(big, b.auth());
          if (!r || r->status != 200) b.fail(r, "a listing");
          ++listed;
        }
      });
    }
    for (int w = 0; w < writerCount; ++w) {
      ts.emplace_back([&, w] {
        httplib::Client cli = b.client();
        std::vector<double> mine;
        for (int n = 0; !stop; ++n) {
          auto t0 = Clock::now();
          auto r = cli.Post("/registry/v1/models", b.auth(),
                            "{\"writer\":" + std::to_string(w) + ",\"n\":" + std::to_string(n) + "}",
                            "application/json");
          mine.push_back(msSince(t0));
          if (!r || r->status != 201) b.fail(r, "a write beside the listings");
          ++written;
        }
        std::lock_guard<std::mutex> lock(mu);
        writeTimes.insert(writeTimes.end(), mine.begin(), mine.end());
      });
    }
    // Every lister has sent its first request before the first small read.
    while (started < listers) std::this_thread::yield();
    Figures f = figuresOf(b.smallReads(small, samples, intervalMs));
    stop = true;
    for (auto& t : ts) t.join();
    *listings = listed;
    *writes = written;
    *writeFigures = figuresOf(writeTimes);
    return f;
  };
  int listings1 = 0, writes1 = 0, listings2 = 0, writes2 = 0;
  Figures unusedWrites, writeFigures;
  Figures withListings = beside(0, &listings1, &writes1, &unusedWrites);
  Figures withWrites = beside(writers, &listings2, &writes2, &writeFigures);

  std::printf("{\"records\": %d, \"listing_bytes\": %zu, \"listing_ms\": %.1f, ", records, listingBytes, listingMs);
  printFigures("alone", alone, "");
  std::printf(", ");
  printFigures("beside_listings", withListings, ", \"listings\": " + std::to_string(listings1));
  std::printf(", ");
  char more[160];
  std::snprintf(more, sizeof more, ", \"listings\": %d, \"writes\": %d, \"write_p50_ms\": %.3f, \"write_p99_ms\": %.3f",
                listings2, writes2, writeFigures.p50, writeFigures.p99);
  printFigures("beside_listings_and_writes", withWrites, more);
  std::printf(", \"failed\": %d}\n", b.failed.load());
  if (b.failed > 0) std::fprintf(stderr, "zelk_bench_gateway_reads: %s\n", b.firstFailure.c_str());
  return b.failed > 0 ? 1 : 0;
}
