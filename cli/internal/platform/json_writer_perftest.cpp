// The JSON writer of the foundation commands: string escaping by kind of
// text, and a record list like the one `auth status --json` writes.
//
//   zelk_perftests --benchmark_filter=JsonWriter
#include "cli/internal/platform/json_writer.h"

#include <benchmark/benchmark.h>

#include <string>

namespace zelk::platform {
namespace {

// The text grows by whole pieces until it reaches at least size bytes. The last append can
// overshoot by less than one piece, hence the extra room reserved.
std::string repeatTo(std::string_view piece, size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() < size) out.append(piece);
  return out;
}

// 0: plain ASCII; 1: ASCII with quotes, backslashes, controls and <>&;
// 2: UTF-8 text (accents, CJK, emoji).
std::string sampleText(int64_t kind) {
  switch (kind) {
    case 0:
      // 64 << 10 is 65536 bytes of input for each kind.
      return repeatTo("device-0042 sensor gateway eu-central-1 ", 64 << 10);
    case 1:
      return repeatTo("say \"hi\"\\n\t<b>&amp;</b> path/to/x\x01 ", 64 << 10);
    default:
      return repeatTo("r\xC3\xA9gion Z\xC3\xBCrich \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 ", 64 << 10);
  }
}

void BM_JsonWriterString(benchmark::State& state) {
  // The benchmark argument chooses the kind of text, and the label below names it.
  const std::string text = sampleText(state.range(0));
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendJsonString(out, text);
    // Keeps the compiler from dropping the escaped output as unused.
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput is measured in input bytes, not in the longer escaped output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "ascii" : state.range(0) == 1 ? "escapes" : "utf-8");
}
BENCHMARK(BM_JsonWriterString)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// 100 credential records of 12 members each.
void BM_JsonWriterRecords(benchmark::State& state) {
  // Here throughput counts the bytes of JSON produced.
  int64_t bytes = 0;
  for (auto _ : state) {
    // A fresh writer on each iteration includes the buffer's growth in the measured time.
    JsonWriter w;
    w.BeginArray();
    for (int i = 0; i < 100; ++i) {
      w.BeginObject()
          .Key("name").String("credential-" + std::to_string(i))
          .Key("kind").String("service-user")
          .Key("profile").String("prod-intl")
          .Key("account_id").String("acc-0001")
          .Key("access_key_id").String("AKZELKEXAMPLE0001")
          .Key("has_secret_access_key").Bool(true)
          .Key("has_bearer_token").Bool(false)
          .Key("has_session_token").Bool(false)
          .Key("no_console_access").Bool(true)
          .Key("expires_in").Int(3600)
          .Key("created_at").String("2024-05-01T12:00:00Z")
          .Key("updated_at").String("2024-05-02T08:30:00Z")
          .EndObject();
    }
    w.EndArray();
    std::string text = w.Finish();
    bytes += static_cast<int64_t>(text.size());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_JsonWriterRecords)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zelk::platform
