// Runs commands in turn and reports their cost: wall time, CPU time, page
// faults and peak resident memory of each run (from wait4).
//
//   zelk_bench_run [--runs N] [--warmup W] -- CMD [ARG...] [-- CMD [ARG...]]...
//
// The commands alternate run by run (the first of each round changes from
// round to round), so that on a shared machine a change of load reaches all
// of them alike, unlike tools that run one command's runs back to back. Each
// run has /dev/null for its standard streams. Prints one JSON object:
//
//   {"commands": [{"command": "...", "runs": N, "failed": F,
//                  "median_ms": ..., "min_ms": ..., "p90_ms": ..., "cpu_median_ms": ...,
//                  "minflt_median": ..., "maxrss_max_kib": ...}, ...]}
//
// A run that exits with a status other than 0 counts as failed but is
// measured like any other (a usage error is a legitimate subject). The peak
// resident memory Linux reports for a child includes what it shared with the
// runner until it started its program, so it is never below the runner's
// own, about 3 MiB.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double wallMs;
  double cpuMs;
  long minflt;
  long maxrssKib;
};

double nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

[[noreturn]] void usage() {
  std::fputs("usage: zelk_bench_run [--runs N] [--warmup W] -- CMD [ARG...] [-- CMD [ARG...]]...\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30, warmup = 3;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--warmup") == 0 && i + 1 < argc) {
      warmup = std::atoi(argv[++i]);
    } else {
      usage();
    }
  }
  std::vector<std::vector<char*>> commands;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      commands.emplace_back();
    } else {
      commands.back().push_back(argv[i]);
    }
  }
  if (runs < 1 || warmup < 0 || commands.empty()) usage();
  for (auto& c : commands) {
    if (c.empty()) usage();
    c.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  const size_t n = commands.size();
  std::vector<std::vector<Sample>> samples(n);
  std::vector<int> failed(n, 0);
  for (int round = 0; round < warmup + runs; ++round) {
    for (size_t j = 0; j < n; ++j) {
      const size_t k = (static_cast<size_t>(round) + j) % n;
      const double start = nowMs();
      pid_t pid;
      if (posix_spawnp(&pid, commands[k][0], &actions, nullptr, commands[k].data(), environ) != 0) {
        std::fprintf(stderr, "zelk_bench_run: cannot start %s\n", commands[k][0]);
        return 1;
      }
      int status = 0;
      rusage ru{};
      if (wait4(pid, &status, 0, &ru) != pid) {
        std::perror("zelk_bench_run: wait4");
        return 1;
      }
      const double wall = nowMs() - start;
      if (round < warmup) continue;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed[k];
      samples[k].push_back(Sample{wall, ms(ru.ru_utime) + ms(ru.ru_stime), ru.ru_minflt, ru.ru_maxrss});
    }
  }

  std::printf("{\"commands\": [");
  for (size_t k = 0; k < n; ++k) {
    std::vector<double> wall, cpu;
    std::vector<long> minflt;
    long maxrss = 0;
    for (const Sample& s : samples[k]) {
      wall.push_back(s.wallMs);
      cpu.push_back(s.cpuMs);
      minflt.push_back(s.minflt);
      maxrss = std::max(maxrss, s.maxrssKib);
    }
    std::vector<double> sorted = wall;
    std::sort(sorted.begin(), sorted.end());
    std::string line;
    for (size_t a = 0; commands[k][a]; ++a) {
      if (a) line += ' ';
      line += commands[k][a];
    }
    std::printf(
        "%s\n  {\"command\": %s, \"runs\": %zu, \"failed\": %d, \"median_ms\": %.4f, \"min_ms\": %.4f, "
        "\"p90_ms\": %.4f, \"cpu_median_ms\": %.4f, \"minflt_median\": %ld, \"maxrss_max_kib\": %ld}",
        k ? "," : "", jsonString(line).c_str(), wall.size(), failed[k], median(wall), sorted.front(),
        sorted[std::min(sorted.size() - 1, sorted.size() * 9 / 10)], median(cpu), median(minflt), maxrss);
  }
  std::printf("\n]}\n");
  return 0;
}
