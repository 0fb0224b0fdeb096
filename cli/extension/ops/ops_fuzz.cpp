// Fuzz target: the operation engine (dispatchOps) on arbitrary words, with
// every group of the three extensions and a request function that records
// what it is asked to send.
//
// Input: byte 0 picks the group, byte 1 the answer of the fake client, the
// rest is the words after the group word, separated by line feeds.
//
// Properties: the status is 0, 1 or 2; a usage error (2) sends nothing and
// writes only to the error stream; a failed request (1) writes one line
// naming the command path and the error and nothing else; a request carries
// the method of its row, a path whose fixed segments are the template's and
// whose filled segments are non-empty, fully escaped and free of braces, a
// body only for body operations, and an Idempotency-Key exactly on the
// marketplace's body operations; a successful answer is printed as
// prettyJSON prints it, an empty one as the ok line.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Morix/cli/extension/groups.h"
#include "Morix/cli/extension/helpers.h"
#include "Morix/cli/extension/identity.h"
#include "cli/extension/ops/ops.h"
#include "cli/extension/ops/pretty_json.h"
#include "fuzz/check.h"
#include "pellomire/cli/extension/helpers.h"
#include "pellomire/cli/extension/register.h"
#include "tarnel/cli/extension/helpers.h"
#include "tarnel/cli/extension/register.h"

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

std::vector<Group> allGroups() {
  std::vector<Group> out;
  for (const auto& g : zelk::morix::FlatGroups()) {
    out.push_back({"zelk " + std::string(g.name), g.ops, &zelk::morix::EngineSettings(), false});
  }
  for (const auto& r : zelk::morix::IdentityResources()) {
    out.push_back({"zelk identity " + std::string(r.word), r.ops, &zelk::morix::EngineSettings(), false});
  }
  for (const auto& g : zelk::tarnel::Groups()) {
    out.push_back({"zelk " + std::string(g.name), g.ops, &zelk::tarnel::EngineSettings(), true});
  }
  for (const auto& g : zelk::pellomire::Groups()) {
    out.push_back({"zelk " + std::string(g.name), g.ops, &zelk::pellomire::EngineSettings(), false});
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Group> groups = allGroups();
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // --body-file reads the file named: keep the fuzzer away from files that
  // never end or block.
  for (std::string_view bad : {"/dev", "/proc", "/sys", "/run"}) {
    if (input.find(bad) != std::string_view::npos) return 0;
  }
  const Group& g = groups[data[0] % groups.size()];
  answer = std::string(kAnswers[data[1] % std::size(kAnswers)]);
  zelk::extension::Args args;
  if (size > 2) {
    for (std::string_view w : split(input.substr(2), '\n')) args.emplace_back(w);
  }

  zelk::ops::Settings settings = *g.settings;
  settings.request = &fakeRequest;
  zelk::platform::StringReader stdinText("{\"from\":\"stdin\"}");
  zelk::ops::Engine engine{&settings, &stdinText};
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
  const bool keyed = call.headers && call.headers->count("Idempotency-Key") == 1;
  FUZZ_CHECK(keyed == (g.marketplace && op->body), "Idempotency-Key where it does not belong, or missing");
  if (keyed) FUZZ_CHECK(!call.headers->at("Idempotency-Key").empty(), "an empty Idempotency-Key");

  if (answer == "!") {
    FUZZ_CHECK(status == 1 && out.str().empty(), "a failed request did not fail");
    FUZZ_CHECK(err.str() == commandPath + ": " + std::string(kErrorText) + "\n", "the failure is not one line");
  } else if (answer.empty()) {
    FUZZ_CHECK(status == 0 && out.str() == commandPath + ": ok\n" && err.str().empty(), "no ok line");
  } else {
    FUZZ_CHECK(status == 0 && err.str().empty(), "an answer did not succeed");
    FUZZ_CHECK(out.str() == zelk::ops::prettyJSON(answer) + "\n", "the answer was not printed as prettyJSON prints it");
  }
  return 0;
}
