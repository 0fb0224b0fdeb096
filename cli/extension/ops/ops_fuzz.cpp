// Fuzz target: the operation engine (dispatchOps) on arbitrary words, with
// every group of the three extensions and a request function that records
// what it is asked to send.
//
// Input: byte 0 picks the group, byte 1 the answer of the fake client, the
// rest is the words after the group word, separated by line feeds.
//
// Any word may name a file for --body-file, devices included: /dev/zero,
// /dev/urandom and the like are read up to the engine's body limit (set low
// here, so that they cost little) and refused. Words naming what could
// block a read (terminals, pipes, sockets, the standard input, /proc and
// /sys) skip the input.
//
// Properties: the status is 0, 1 or 2; a usage error (2) sends nothing and
// writes only to the error stream; a failed request (1) writes one line
// naming the command path and the error and nothing else; a request carries
// the method of its row, a path whose fixed segments are the template's and
// whose filled segments are non-empty, fully escaped and free of braces, a
// body only for body operations and never beyond the body limit, a body
// refused for its size fails as a usage error naming the limit, and an
// Idempotency-Key exactly on the
// marketplace's body operations; a successful answer is printed as
// prettyJSON prints it, an empty one as the ok line.
#include <limits.h>
#include <sys/stat.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/zelk/extensions.h"
#include "cli/extension/ops/ops.h"
#include "cli/extension/ops/pretty_json.h"
#include "cli/internal/platform/json.h"
#include "fuzz/check.h"

namespace {

using zelk::ops::HeaderMap;
using zelk::ops::Op;
using zelk::platform::Error;
using zelk::platform::Result;

struct Call {
  std::string method, path, body;
  std::optional<HeaderMap> headers;
};

std::vector<Call> calls;
std::string answer;  // what the fake client answers; "!" stands for an error

constexpr std::string_view kAnswers[] = {"!", "", "{\"b\":[1,2.50,\"x<y\"],\"a\":{}}", "plain text", " \n"};
constexpr std::string_view kErrorText = "Get \"http://fuzz.example/x\": connection refused";

Result<std::string> fakeRequest(const zelk::platform::Context&, const zelk::extension::Runtime&,
                                std::string_view method, std::string_view path, std::string_view body,
                                const HeaderMap* extraHeaders) {
  calls.push_back(Call{std::string(method), std::string(path), std::string(body),
                       extraHeaders ? std::optional<HeaderMap>(*extraHeaders) : std::nullopt});
  if (answer == "!") return Error{std::string(kErrorText)};
  return answer;
}

struct Group {
  std::string path;  // "zelk org", "zelk identity role"
  zelk::ops::OpList ops;
  const zelk::ops::Settings* settings;
  bool marketplace;
};

// Every table: the flat groups, and each resource of a two-level group.
std::vector<Group> allGroups() {
  std::vector<Group> out;
  for (const zelk::extension::TierGroup& g : zelk::extension::TierGroups()) {
    const std::string path = "zelk " + std::string(g.name);
    const bool marketplace = g.extension == "marketplace";
    if (!g.ops.empty()) out.push_back({path, g.ops, g.settings, marketplace});
    for (const auto& r : g.resources) out.push_back({path + " " + std::string(r.word), r.ops, g.settings, marketplace});
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool escapedSegment(std::string_view s) {
  static constexpr std::string_view kKept = "-._~$&+:=@";
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(c) != std::string_view::npos) {
      continue;
    }
    if (c != '%' || i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// The path agrees with the template: the same segments, the fixed ones
// equal, the filled ones escaped.
bool pathFits(std::string_view templ, std::string_view path) {
  const auto want = split(templ, '/');
  const auto got = split(path, '/');
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].find('{') == std::string_view::npos) {
      if (want[i] != got[i]) return false;
    } else if (want[i].front() != '{' || want[i].back() != '}' ||
               want[i].find('{', 1) != std::string_view::npos) {
      // A segment mixing text and placeholders: only check what was filled in.
      if (got[i].find_first_of("{}/") != std::string_view::npos) return false;
    } else if (!escapedSegment(got[i])) {
      return false;
    }
  }
  return true;
}

constexpr size_t kBodyLimit = 4096;

// Devices that answer a read at once, whatever their size.
constexpr std::string_view kQuickDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"};

// Whether reading the file a word names (as typed, or after an "=") could
// block or take long: anything that exists and is neither a regular file,
// a directory nor one of the quick devices, and everything under /proc and
// /sys.
bool mayBlock(std::string_view word) {
  for (std::string_view candidate : {word, word.substr(std::min(word.size(), word.find('=') + 1))}) {
    if (candidate.empty() || candidate.find('\0') != std::string_view::npos) continue;
    const std::string path(candidate);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;  // nothing there: an error, no read
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real)) return true;
    const std::string_view resolved = real;
    if (resolved.starts_with("/proc") || resolved.starts_with("/sys")) return true;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) continue;
    if (std::find(std::begin(kQuickDevices), std::end(kQuickDevices), resolved) == std::end(kQuickDevices)) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Group> groups = allGroups();
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Group& g = groups[data[0] % groups.size()];
  answer = std::string(kAnswers[data[1] % std::size(kAnswers)]);
  zelk::extension::Args args;
  if (size > 2) {
    for (std::string_view w : split(input.substr(2), '\n')) {
      if (mayBlock(w)) return 0;
      args.emplace_back(w);
    }
  }

  zelk::ops::Settings settings = *g.settings;
  settings.request = &fakeRequest;
  zelk::platform::StringReader stdinText("{\"from\":\"stdin\"}");
  zelk::ops::Engine engine{&settings, &stdinText};
  engine.maxBody = kBodyLimit;
  zelk::extension::Runtime rt;
  zelk::platform::StringWriter out, err;
  calls.clear();
  const int status =
      zelk::ops::dispatchOps(engine, zelk::platform::Context::Background(), g.path, g.ops, args, rt, out, err);

  FUZZ_CHECK(status == 0 || status == 1 || status == 2, "a status other than 0, 1 or 2");
  FUZZ_CHECK(calls.size() <= 1, "more than one request");
  if (calls.empty()) {
    FUZZ_CHECK(status != 1, "a failed request without a request");
    if (status == 0) {
      FUZZ_CHECK(args.empty() || zelk::ops::isHelp(args[0]), "success without a request or help");
      FUZZ_CHECK(out.str().starts_with(g.path + "\n\nUsage:\n") && err.str().empty(), "help went elsewhere");
    } else {
      FUZZ_CHECK(out.str().empty() && !err.str().empty(), "a usage error wrote to the output stream");
      // (Unless the words themselves hold the text, echoed by a message.)
      if (err.str().find("larger than the") != std::string::npos &&
          input.find("larger than") == std::string_view::npos) {
        FUZZ_CHECK(err.str().ends_with(": larger than the 4 KiB limit\n") && err.str().find('\n') == err.str().size() - 1,
                   "a body refused for its size is not reported on one line naming the limit");
      }
    }
    return 0;
  }

  std::optional<Op> op;
  for (const Op& candidate : g.ops) {
    if (!op && candidate.verb == args[0]) op = candidate;
  }
  FUZZ_CHECK(op.has_value(), "a request without an operation");
  const std::string commandPath = g.path + " " + std::string(op->verb);
  const Call& call = calls.front();
  FUZZ_CHECK(call.method == op->method, "the request's method is not the row's");
  FUZZ_CHECK(pathFits(op->path, call.path), "the request's path does not fit the template");
  FUZZ_CHECK(op->body || call.body.empty(), "a body on an operation without one");
  FUZZ_CHECK(call.body.size() <= kBodyLimit, "a body beyond the limit was sent");
  const bool keyed = call.headers && call.headers->count("Idempotency-Key") == 1;
  FUZZ_CHECK(keyed == (g.marketplace && op->body), "Idempotency-Key where it does not belong, or missing");
  if (keyed) FUZZ_CHECK(!call.headers->at("Idempotency-Key").empty(), "an empty Idempotency-Key");

  if (answer == "!") {
    FUZZ_CHECK(status == 1 && out.str().empty(), "a failed request did not fail");
    FUZZ_CHECK(err.str() == commandPath + ": " + std::string(kErrorText) + "\n", "the failure is not one line");
  } else if (answer.empty()) {
    FUZZ_CHECK(status == 0 && out.str() == commandPath + ": ok\n" && err.str().empty(), "no ok line");
  } else if (!settings.nonJsonAnswer.empty() && !zelk::platform::IsValidJson(answer)) {
    // An extension that takes JSON answers only (identity) says so instead.
    FUZZ_CHECK(status == 1 && out.str().empty(), "an answer that is not JSON was taken");
    FUZZ_CHECK(err.str() == commandPath + ": " + std::string(settings.nonJsonAnswer) + "\n",
               "an answer that is not JSON is not refused on one line");
  } else {
    FUZZ_CHECK(status == 0 && err.str().empty(), "an answer did not succeed");
    FUZZ_CHECK(out.str() == zelk::ops::prettyJSON(answer) + "\n", "the answer was not printed as prettyJSON prints it");
  }
  return 0;
}
