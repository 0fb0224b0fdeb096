/*
 * The probe client serialises a request as length-prefixed fields, runs the probe with them as its
 * input, and reads the outcome back. The fields are the request, env's variables, and the
 * context's deadline, timeout, clock step and attempts. ClientUnderTest picks this client when
 * HttpProbe names a program, and otherwise picks this build's own client on env.
 */
#include "tests/support/http_probe.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "cli/internal/platform/env.h"
#include "tests/support/fake_env.h"
#include "tests/support/process.h"

namespace zelk::testing {

namespace {

using platform::Context;
using platform::HttpClient;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::Result;

long long millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class ProbeClient : public HttpClient {
 public:
  ProbeClient(FakeEnv& env, std::string probe) : env_(env), probe_(std::move(probe)) {}

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    std::string in;
    PutField(in, req.method);
    PutField(in, req.url);
    PutField(in, std::to_string(req.headers.size()));
    for (const auto& h : req.headers) {
      PutField(in, h.name);
      PutField(in, h.value);
    }
    PutField(in, req.has_body ? "1" : "0");
    PutField(in, req.body);
    PutField(in, std::to_string(env_.vars.size()));
    for (const auto& [k, v] : env_.vars) {
      PutField(in, k);
      PutField(in, v);
    }
    // The deadline travels as the time it leaves now on env's clock (the
    // probe sets it on its own), with the timeout it was made from and the
    // attempts allowed.
    const auto now = std::chrono::steady_clock::now() + env_.monotonicAhead;
    // Reading env's clock through env_.Monotonic() would move monotonicAhead on by one step, so
    // the clock is read directly here. For example, a deadline 5000 ms past now is sent as "5000",
    // and a context without a deadline sends an empty field.
    PutField(in, ctx.deadline ? std::to_string(millis(*ctx.deadline - now)) : "");
    PutField(in, ctx.timeout ? std::to_string(millis(*ctx.timeout)) : "");
    PutField(in, std::to_string(millis(env_.monotonicStep)));
    PutField(in, std::to_string(ctx.attempts));

    // The probe is started as the program under test is: through the
    // launcher when one is named, with the launcher's own variables.
    ProcessOptions opts;
    opts.stdinText = in;
    std::vector<std::string> args;
    // With a launcher, the launcher is the binary and the probe is its first argument. Only this
    // process's variables whose names start with WINE are passed to it.
    const char* launcher = std::getenv("ZELK_TEST_LAUNCHER");
    if (launcher && *launcher) {
      opts.binary = launcher;
      args.push_back(probe_);
      for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        const size_t eq = kv.find('=');
        if (kv.starts_with("WINE") && eq != std::string_view::npos) {
          opts.env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
        }
      }
    } else {
      opts.binary = probe_;
    }
    ProcessResult r = RunProcess(args, opts);
    std::string_view out = r.out;
    auto kind = TakeField(out);
    auto first = TakeField(out);
    auto second = TakeField(out);
    // The output must begin with three fields. A non-zero exit or fewer fields gives an error that
    // carries the probe's stderr.
    if (r.status != 0 || !kind || !first || !second) {
      return platform::Error{"probe failed (status " + std::to_string(r.status) + "): " + r.err};
    }
    if (*kind == "error") return platform::Error{*first};
    // When the kind is not "error", first is the status, parsed by atoi (0 if it is not a number),
    // and second is the body. For example, "2:ok3:2002:{}" gives status 200 and body "{}".
    return HttpResponse{std::atoi(first->c_str()), *second};
  }

 private:
  FakeEnv& env_;
  std::string probe_;
};

}  // namespace

std::unique_ptr<HttpClient> NewProbeHttpClient(FakeEnv& env, std::string probe) {
  return std::make_unique<ProbeClient>(env, std::move(probe));
}

std::unique_ptr<HttpClient> ClientUnderTest(FakeEnv& env) {
  std::string probe = HttpProbe();
  if (!probe.empty()) return NewProbeHttpClient(env, std::move(probe));
  return platform::NewHttpClient(env);
}

}  // namespace zelk::testing
