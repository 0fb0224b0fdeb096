// Re-indentation of large answers shaped like a listing (bench/listing.h):
// items with nested objects, arrays, strings with escapes and non-ASCII text,
// integers (some above 2^53), doubles, booleans and nulls, keys not in sorted
// order.
//
//   zelk_perftests --benchmark_filter=PrettyJson
//
// The parse-only run is the floor set by the parser itself; the own-keys
// run is the other end: objects whose keys no other object shares, each
// sorted as it is printed.
#include "cli/extension/ops/pretty_json.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/listing.h"
#include "cli/internal/platform/json.h"
#include "cli/internal/platform/writer.h"

namespace zelk::ops {
namespace {

using bench::ListingAnswer;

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

// An array of objects with two keys of their own each, out of order.
std::string OwnKeysAnswer(size_t size) {
  std::string out = "[";
  char buf[64];
  for (unsigned i = 0; out.size() < size; ++i) {
    std::snprintf(buf, sizeof buf, "%s{\"b%07u\":%u,\"a%07u\":true}", i ? "," : "", i, i, i);
    out += buf;
  }
  return out + "]";
}

void BM_PrettyJsonOwnKeys(benchmark::State& state) {
  const std::string answer = OwnKeysAnswer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    NullWriter out;
    benchmark::DoNotOptimize(writePrettyJSON(answer, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_PrettyJsonOwnKeys)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

void BM_PrettyJsonParseOnly(benchmark::State& state) {
  const std::string answer = ListingAnswer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(platform::IsValidJson(answer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_PrettyJsonParseOnly)->Arg(45 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelk::ops
