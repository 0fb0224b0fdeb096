// Fuzz target: a whole command line, as the entry point runs it: the
// registry with every group of the three extensions, the foundation
// commands, runtime resolution against a real credential file, the engine
// and the REST clients, writing into string writers.
//
// Nothing leaves the process: every tier group is wrapped so that its
// runtime carries a recording HTTP client instead of the process-wide one,
// and `sts exchange-token`, the one foundation command that sends a request,
// is run with the same recording client. The credential file lives in a
// temporary ZELK_CLI_HOME and is reset before every input; the standard
// input is /dev/null.
//
// Input: byte 0 picks the client's answer (bits 0-2) and whether the output
// stream fails every write (bit 3); the rest is the command line, one word
// per line.
//
// Properties: the status is 0, 1 or 2; a failed command writes nothing to
// the output stream and a successful one nothing to the error stream; the
// error stream holds whole lines, and a command whose result could not be
// written says so in exactly one line; a usage error (2) sends no request
// and no command sends more than one; the stored secrets never reach either
// stream; and whatever the command did, the credential file still reads.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/zelk/extensions.h"
#include "cli/extension/registry.h"
#include "cli/internal/auth/store.h"
#include "cli/internal/cli/cli.h"
#include "cli/internal/platform/http.h"
#include "cli/internal/platform/json.h"
#include "cli/internal/platform/writer.h"
#include "fuzz/check.h"

namespace {

using zelk::extension::Args;
using zelk::extension::CommandGroup;
using zelk::extension::Runtime;
using zelk::platform::Context;
using zelk::platform::Error;
using zelk::platform::HttpRequest;
using zelk::platform::HttpResponse;
using zelk::platform::Result;
using zelk::platform::Writer;

constexpr char kBearer[] = "FUZZ-SECRET-bearer-4e1a";
constexpr char kSecretKey[] = "FUZZ-SECRET-key-b7c2";
constexpr char kSessionToken[] = "FUZZ-SECRET-session-93d5";

const std::string kStoreFile = std::string(R"({"version": 1, "credentials": [
  {"name": "default", "kind": "human-interactive", "profile": "local",
   "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
   "bearer_token": ")") + kBearer + R"(", "session_context_id": "ctx-1"},
  {"name": "svc", "kind": "service-user", "profile": "prod-intl",
   "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
   "account_id": "acct-1", "access_key_id": "AKFUZZ", "secret_access_key": ")" +
                               kSecretKey + R"(", "session_token": ")" + kSessionToken +
                               R"(", "no_console_access": true}]})";

class RecordingHttp : public zelk::platform::HttpClient {
 public:
  Result<HttpResponse> Do(const Context&, const HttpRequest& req) override {
    ++requests;
    lastUrl = req.url;
    return answer;
  }
  Result<HttpResponse> answer = HttpResponse{200, "{}"};
  int requests = 0;
  std::string lastUrl;
};

RecordingHttp recorder;

const Result<HttpResponse> kAnswers[] = {
    Error{"Get \"http://fuzz.invalid/x\": connection refused"},
    HttpResponse{200, R"({"access_token":"at-fuzz","token_type":"Bearer","expires_in":60})"},
    HttpResponse{204, ""},
    HttpResponse{404, R"({"error":"invalid_grant","error_description":"no"})"},
    HttpResponse{200, "plain text"},
    HttpResponse{200, R"({"b":[1,2.5,"x<y"],"a":{}})"},
    HttpResponse{500, " \n"},
    HttpResponse{200, "[]"},
};

// A tier group whose requests go to the recording client.
class Recorded : public CommandGroup {
 public:
  explicit Recorded(CommandGroup* inner) : inner_(inner) {}
  std::vector<std::string> Aliases() const override { return inner_->Aliases(); }
  std::string HelpShort() const override { return inner_->HelpShort(); }
  std::string Name() const override { return inner_->Name(); }
  int Run(const Context& ctx, const Args& args, Runtime rt, Writer& out, Writer& err) override {
    FUZZ_CHECK(rt.HTTP == &zelk::platform::DefaultHttpClient(), "a runtime without the process-wide client");
    rt.HTTP = &recorder;
    return inner_->Run(ctx, args, std::move(rt), out, err);
  }

 private:
  CommandGroup* inner_;
};

struct Program {
  zelk::extension::Registry real = zelk::extension::NewRegistry();
  zelk::extension::Registry recorded = zelk::extension::NewRegistry();
  std::string home;
  std::string storePath;
};

Program& program() {
  static Program* p = [] {
    auto* prog = new Program;
    zelk::extension::RegisterAll(prog->real);
    for (const auto& g : prog->real.Groups()) prog->recorded.Register(std::make_unique<Recorded>(g.get()));
    FUZZ_CHECK(prog->recorded.Collisions().empty(), "groups collide");
    char dir[] = "/tmp/zelk-fuzz-home-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir) != nullptr, "no temporary directory");
    prog->home = dir;
    prog->storePath = prog->home + "/credentials.json";
    ::setenv("ZELK_CLI_HOME", dir, 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(program().home, ec);
    });
    // Reading the standard input ends at once.
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    return prog;
  }();
  return *p;
}

void resetStore(const Program& p) {
  FILE* f = std::fopen(p.storePath.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot reset the credential file");
  std::fwrite(kStoreFile.data(), 1, kStoreFile.size(), f);
  std::fclose(f);
  ::chmod(p.storePath.c_str(), 0600);
}

// Whether reading the file a word names (as typed, or after an "=") could
// block or take long: anything that exists and is neither a regular file,
// a directory nor /dev/null, and everything under /proc and /sys. Endless
// devices are the engine target's business.
bool mayBlock(std::string_view word) {
  for (std::string_view candidate : {word, word.substr(std::min(word.size(), word.find('=') + 1))}) {
    if (candidate.empty() || candidate.find('\0') != std::string_view::npos) continue;
    const std::string path(candidate);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real)) return true;
    const std::string_view resolved = real;
    if (resolved.starts_with("/proc") || resolved.starts_with("/sys")) return true;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || resolved == "/dev/null") continue;
    return true;
  }
  return false;
}

bool startsWithAny(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Program& p = program();
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Args args;
  if (size > 1) {
    std::string_view rest = input.substr(1);
    for (size_t start = 0;;) {
      const size_t end = rest.find('\n', start);
      std::string_view w = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (mayBlock(w)) return 0;
      args.emplace_back(w);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  recorder.answer = kAnswers[data[0] & 7];
  recorder.requests = 0;
  const bool failingOut = (data[0] & 8) != 0;
  resetStore(p);

  zelk::platform::StringWriter collected, err;
  zelk::platform::FailingWriter failing;
  Writer& out = failingOut ? static_cast<Writer&>(failing) : collected;

  // The one foundation command that sends a request runs with the recorder.
  auto [json, rest] = zelk::cli::parseOutput(args);
  int status;
  if (rest.size() >= 2 && rest[0] == "sts" && rest[1] == "exchange-token") {
    status = zelk::cli::runSTS(Args(rest.begin() + 1, rest.end()), out, err, json, &recorder);
  } else {
    status = p.recorded.Run(args, out, err);
  }

  const std::string& o = collected.str();
  const std::string& e = err.str();
  FUZZ_CHECK(status == 0 || status == 1 || status == 2, "a status other than 0, 1 or 2");
  FUZZ_CHECK(recorder.requests <= 1, "more than one request");
  if (status == 2) FUZZ_CHECK(recorder.requests == 0, "a usage error sent a request");
  if (status != 0) FUZZ_CHECK(o.empty(), "a failed command wrote to the output stream");
  if (status == 0) FUZZ_CHECK(e.empty(), "a successful command wrote to the error stream");
  if (!e.empty()) {
    FUZZ_CHECK(e.back() == '\n', "the error stream ends in the middle of a line");
    FUZZ_CHECK(startsWithAny(e, {"zelk", "flag provided but not defined: ", "bad flag syntax: ",
                                 "flag needs an argument: ", "Usage of zelk "}),
               "a message that does not start with the command");
  }
  // (Unless the words themselves hold the text, echoed by a message.)
  const size_t reported = e.find(": write output: ");
  if (reported != std::string::npos && input.find("write output") == std::string_view::npos) {
    FUZZ_CHECK(failingOut && status == 1, "a write failure reported without one");
    FUZZ_CHECK(e.ends_with(": write output: write failed\n") && e.find('\n') == e.size() - 1,
               "a write failure not reported in exactly one line");
  }
  for (const char* secret : {kBearer, kSecretKey, kSessionToken}) {
    if (input.find(secret) != std::string_view::npos) continue;  // typed in: no longer the store's secret
    FUZZ_CHECK(o.find(secret) == std::string::npos && e.find(secret) == std::string::npos, "a secret was shown");
  }

  zelk::auth::Store store{p.storePath, nullptr};
  auto list = store.List();
  FUZZ_CHECK(list.ok(), "the credential file no longer reads");
  return 0;
}
