// Writes the benchmark's large answer to the standard output.
//
//   zelk_bench_listing SIZE      at least SIZE bytes (e.g. 47185920 for 45 MiB)
#include <cstdio>
#include <cstdlib>

#include "bench/listing.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::atoll(argv[1]) <= 0) {
    std::fputs("usage: zelk_bench_listing SIZE\n", stderr);
    return 2;
  }
  const std::string text = zelk::bench::ListingAnswer(static_cast<size_t>(std::atoll(argv[1])));
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
