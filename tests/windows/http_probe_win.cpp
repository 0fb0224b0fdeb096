// zelk_http_probe.exe: runs one request through the Windows program's HTTP
// client (the portable layer over WinHTTP) for the HTTP tests of the Linux
// build, whose loopback servers answer it. It reads the request, the
// environment variables the client is to see and the deadline from its
// input (tests/support/http_probe.h) and writes the outcome: "ok", the
// status and the body, or "error" and the message.
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/http.h"
#include "tests/support/fake_env.h"
#include "tests/support/http_probe.h"

using namespace zelk;

int main() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string_view in = input;
  auto field = [&]() -> std::string {
    auto f = testing::TakeField(in);
    if (!f) {
      std::fputs("zelk_http_probe: malformed input\n", stderr);
      std::exit(2);
    }
    return *f;
  };
  platform::HttpRequest req;
  req.method = field();
  req.url = field();
  for (int n = std::stoi(field()); n > 0; --n) {
    std::string name = field();
    req.headers.push_back(platform::HttpHeader{name, field()});
  }
  req.has_body = field() == "1";
  req.body = field();
  // The variables the test set; the clocks are the system's, the monotonic
  // one stepping as the test asked.
  testing::FakeEnv env;
  for (int n = std::stoi(field()); n > 0; --n) {
    std::string name = field();
    env.vars[name] = field();
  }
  const std::string left = field(), timeout = field();
  env.monotonicStep = std::chrono::milliseconds(std::stoll(field()));
  platform::Context ctx;
  ctx.attempts = std::stoi(field());
  // The FakeEnv's clock starts as the system's.
  if (!left.empty()) ctx.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoll(left));
  if (!timeout.empty()) ctx.timeout = std::chrono::milliseconds(std::stoll(timeout));

  std::unique_ptr<platform::HttpClient> client = platform::NewHttpClient(env);
  platform::Result<platform::HttpResponse> res = client->Do(ctx, req);
  std::string out;
  if (res) {
    testing::PutField(out, "ok");
    testing::PutField(out, std::to_string(res->status));
    testing::PutField(out, res->body);
  } else {
    testing::PutField(out, "error");
    testing::PutField(out, res.error().message);
    testing::PutField(out, "");
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
