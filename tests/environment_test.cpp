// A command run with an environment of the test's own: the credential file's
// location and the signing scope come from its variables, the signature's
// date from its clock and the Idempotency-Key from its random source, so the
// same command line makes the same request, byte for byte.
#include <gtest/gtest.h>

#include "cli/cmd/zelk/extensions.h"
#include "cli/extension/registry.h"
#include "cli/internal/platform/http.h"
#include "tests/support/fake_env.h"
#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace zelk {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

const char* kStore = R"({
  "version": 1,
  "credentials": [
    {"name": "svc", "kind": "service-user", "profile": "prod-intl",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
     "account_id": "acct-1", "access_key_id": "AKFIXED", "secret_access_key": "secret-fixed",
     "no_console_access": true}
  ]
})";

// The first marketplace operation that sends a body: signed, and keyed.
const extension::TierOperation& keyedOperation() {
  for (const extension::TierOperation& c : extension::Catalogue()) {
    if (c.group->extension == "marketplace" && c.op.body) return c;
  }
  ADD_FAILURE() << "no marketplace operation sends a body";
  return extension::Catalogue().front();
}

TEST(FixedEnvironmentTest, AFixedClockAndRandomSourceGiveAFixedRequest) {
  testing::TempDir home;
  testing::WriteFileOrDie(home.file("credentials.json"), kStore);
  testing::FakeEnv env;
  env.vars = {{"ZELK_CLI_HOME", home.path()}, {"ZELK_TARNEL_SCOPE", "market-fixed"}};
  env.now = platform::Timestamp{1784867748, 987654321, 0};  // 2026-07-24T04:35:48.987654321Z
  env.random = std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  std::unique_ptr<platform::HttpClient> http = platform::NewHttpClient(env);

  extension::Registry registry = extension::NewRegistry();
  extension::RegisterAll(registry);
  TestServer server([](const RecordedRequest&) { return Reply{200, {}, "{}"}; });
  const extension::TierOperation& c = keyedOperation();
  std::vector<std::string> args = c.Words();
  ops::ForEachId(c.op.path, [&](std::string_view id) {
    args.push_back("--" + std::string(id));
    args.push_back("id-1");
  });
  for (const char* w : {"--body", "{\"a\": 1}", "--auth", "svc", "--api-base-url"}) args.push_back(w);
  args.push_back(server.Url(""));

  std::vector<RecordedRequest> seen;
  for (int run = 0; run < 2; ++run) {
    platform::StringWriter out, err;
    ASSERT_EQ(registry.Run(args, extension::Factory{&out, &err, &env, http.get()}), 0) << err.str();
    seen.push_back(server.LastRequest());
  }
  const RecordedRequest& got = seen[0];
  EXPECT_EQ(*got.Header("X-Zelk-Date"), "20260724T043548Z");
  EXPECT_EQ(*got.Header("Idempotency-Key"), "zelk-cli-00112233445566778899aabbccddeeff");
  const std::string& auth = *got.Header("Authorization");
  EXPECT_TRUE(auth.starts_with("ZELK-HMAC-SHA256 Credential=AKFIXED/20260724/ap-northeast-1/market-fixed/zelk4_request, "))
      << auth;
  // Nothing else varies between the two runs either.
  EXPECT_EQ(seen[1].method, got.method);
  EXPECT_EQ(seen[1].target, got.target);
  EXPECT_EQ(seen[1].body, got.body);
  EXPECT_EQ(seen[1].headers, got.headers);
}

}  // namespace
}  // namespace zelk
