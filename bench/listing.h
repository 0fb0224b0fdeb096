// A JSON answer shaped like a large listing of a control-plane service: an
// object holding an array of items, each with identifiers, integers (some
// above 2^53), doubles (short decimals and full-precision values as a
// service's JSON encoder prints them), booleans, nulls, nested objects and
// arrays, strings with escapes (\n, \t, \", \/, \u00e9, surrogate pairs) and
// raw UTF-8 text, with keys not in sorted order, compact as services send
// it. The text depends only on the size asked for (a fixed pseudo-random
// sequence), so every run measures the same bytes.
//
// Used by the benchmark's document generator (bench/listing.cpp) and by the
// prettyJSON microbenchmarks.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zelk::bench {

class Lcg {
 public:
  uint32_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state_ >> 33);
  }
  uint32_t below(uint32_t n) { return next() % n; }
  // A double in [0, scale) with all 53 bits of the significand random.
  double real(double scale) {
    const uint64_t bits = (static_cast<uint64_t>(next()) << 21) ^ next();
    return static_cast<double>(bits & ((1ull << 53) - 1)) / static_cast<double>(1ull << 53) * scale;
  }

 private:
  uint64_t state_ = 42;
};

// At least size bytes (one item more than needed), valid JSON.
inline std::string ListingAnswer(size_t size) {
  static const char* const kWords[] = {
      "alpha", "sensor", "r\\u00e9gion", "Z\xC3\xBCrich", "\xE6\x97\xA5\xE6\x9C\xAC", "line\\nbreak", "tab\\there",
      "quote\\\"d", "<b>&amp;</b>", "path\\/to\\/x", "emoji \\ud83d\\ude00", "gateway-7", "eu-central-1"};
  constexpr uint32_t kWordCount = sizeof kWords / sizeof kWords[0];
  Lcg rng;
  std::string out;
  out.reserve(size + 1024);
  out += "{\"items\":[";
  char buf[640];
  auto shortest = [](double v) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
  };
  for (uint32_t i = 0; out.size() < size; ++i) {
    if (i) out += ',';
    const std::string lat = shortest(rng.real(180) - 90);
    const std::string lon = shortest(rng.real(360) - 180);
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
                  "],\"location\":{\"lat\":%s,\"lon\":%s,\"region\":\"eu-central-1\",\"zone\":null},"
                  "\"metrics\":[{\"k\":\"temp\",\"v\":%d,\"unit\":\"C\"},{\"k\":\"hum\",\"v\":%u.%u,\"unit\":\"%%\"}],"
                  "\"owner\":{\"account\":\"acc-%05u\",\"org\":{\"id\":%u,\"name\":\"Org \\\"%u\\\"\"}},"
                  "\"description\":\"Item %u: %s\"}",
                  lat.c_str(), lon.c_str(), static_cast<int>(rng.below(160)) - 40, rng.below(100), rng.below(10),
                  i % 1000, i % 97, i % 97, i, kWords[rng.below(kWordCount)]);
    out += buf;
  }
  out += "],\"nextPageToken\":\"abc\"}";
  return out;
}

}  // namespace zelk::bench
