// Re-indentation of large answers shaped like a listing: items with nested
// objects, arrays, strings with escapes and non-ASCII text, integers (some
// above 2^53), doubles, booleans and nulls, keys not in sorted order.
//
//   zelk_perftests --benchmark_filter=PrettyJson
//
// The parse-only run is the floor set by the parser itself.
#include "cli/extension/ops/pretty_json.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/internal/platform/json.h"
#include "cli/internal/platform/writer.h"

namespace zelk::ops {
namespace {

class Lcg {
 public:
  uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }

 private:
  uint64_t state_ = 42;
};

std::string ListingAnswer(size_t size) {
  static const char* const kWords[] = {
      "alpha", "sensor", "r\\u00e9gion", "Z\xC3\xBCrich", "\xE6\x97\xA5\xE6\x9C\xAC", "line\\nbreak", "tab\\there",
      "quote\\\"d", "<b>&amp;</b>", "path\\/to\\/x", "emoji \\ud83d\\ude00", "gateway-7", "eu-central-1"};
  constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];
  Lcg rng;
  std::string out = "{\"items\":[";
  char buf[512];
  for (uint32_t i = 0; out.size() < size; ++i) {
    if (i) out += ',';
    std::snprintf(buf, sizeof buf,
                  "{\"id\":\"dev-%08u\",\"serial\":%llu,\"name\":\"%s %s\",\"status\":\"%s\","
                  "\"createdAt\":\"2024-05-%02uT12:%02u:%02uZ\",\"enabled\":%s,\"score\":%u.%06u,\"ratio\":0.%03u,",
                  i, 100000000000000000ull + i * 7919ull, kWords[rng.below(kWordCount)], kWords[rng.below(kWordCount)],
                  i % 3 ? "active" : "pending", i % 28 + 1, i % 60, i * 7 % 60, rng.below(2) ? "true" : "false",
                  rng.below(100), rng.below(1000000), rng.below(1000));
    out += buf;
    out += "\"tags\":[";
    for (uint32_t t = 0, n = rng.below(5); t < n; ++t) {
      if (t) out += ',';
      out += '"';
      out += kWords[rng.below(kWordCount)];
      out += '"';
    }
    std::snprintf(buf, sizeof buf,
                  "],\"location\":{\"lat\":%d.%07u,\"lon\":%d.%07u,\"region\":\"eu-central-1\",\"zone\":null},"
                  "\"metrics\":[{\"k\":\"temp\",\"v\":%d,\"unit\":\"C\"},{\"k\":\"hum\",\"v\":%u.%u,\"unit\":\"%%\"}],"
                  "\"owner\":{\"account\":\"acc-%05u\",\"org\":{\"id\":%u,\"name\":\"Org \\\"%u\\\"\"}},"
                  "\"description\":\"Item %u: %s\"}",
                  static_cast<int>(rng.below(180)) - 90, rng.below(10000000), static_cast<int>(rng.below(360)) - 180,
                  rng.below(10000000), static_cast<int>(rng.below(160)) - 40, rng.below(100), rng.below(10), i % 1000,
                  i % 97, i % 97, i, kWords[rng.below(kWordCount)]);
    out += buf;
  }
  out += "],\"nextPageToken\":\"abc\"}";
  return out;
}

// Counts what it is given and keeps nothing.
class NullWriter : public platform::Writer {
 public:
  bool Write(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  size_t bytes = 0;
};

void BM_PrettyJsonStream(benchmark::State& state) {
  const std::string answer = ListingAnswer(static_cast<size_t>(state.range(0)));
  if (!platform::IsValidJson(answer)) {
    state.SkipWithError("generated answer is not JSON");
    return;
  }
  for (auto _ : state) {
    NullWriter out;
    benchmark::DoNotOptimize(writePrettyJSON(answer, out));
    benchmark::DoNotOptimize(out.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_PrettyJsonStream)->Arg(64 << 10)->Arg(1 << 20)->Arg(45 << 20)->Unit(benchmark::kMillisecond);

void BM_PrettyJsonString(benchmark::State& state) {
  const std::string answer = ListingAnswer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(prettyJSON(answer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_PrettyJsonString)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_PrettyJsonParseOnly(benchmark::State& state) {
  const std::string answer = ListingAnswer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(platform::IsValidJson(answer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_PrettyJsonParseOnly)->Arg(45 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk::ops
