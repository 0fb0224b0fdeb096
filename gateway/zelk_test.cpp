// zelk against the gateway, end to end: every operation of the tables sent
// by the real program meets a route and, in the order the tables allow,
// answers 2xx; each agrees with the gateway's OpenAPI document through a
// validating proxy; and a record goes through its whole life by zelk
// commands.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json/serialize.hpp>

#include "cli/cmd/zelk/extensions.h"
#include "cli/extension/ops/table.h"
#include "gateway/catalog.h"
#include "gateway/sweep.h"
#include "gateway/testing.h"
#include "tests/support/openapi_proxy.h"
#include "tests/support/process.h"

namespace zelk::gateway {
namespace {

using namespace zelk::gateway::testing;
using zelk::testing::ProcessOptions;
using zelk::testing::ProcessResult;
using zelk::testing::RunProcess;
using zelk::testing::RunZelk;
using zelk::testing::TempDir;
using zelk::testing::ValidatingProxy;
using zelk::testing::WriteFileOrDie;

// "default": an operator's bearer token; "svc": a service user's access key.
std::string credentials() {
  return std::string(R"({
  "version": 1,
  "credentials": [
    {"name": "default", "kind": "human-interactive", "profile": "local",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
     "bearer_token": ")") + kToken + R"("},
    {"name": "svc", "kind": "service-user", "profile": "local",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
     "account_id": "acct-1", "access_key_id": ")" + kAccessKey + R"(", "secret_access_key": ")" + kSecret +
         R"(", "no_console_access": true}
  ]
})";
}

class ZelkAgainstGateway : public ::testing::Test {
 protected:
  void SetUp() override { WriteFileOrDie(home_.file("credentials.json"), credentials()); }

  // zelk with the words given, sent to base (by default the gateway itself).
  ProcessResult zelk(std::vector<std::string> args, const std::string& base = "") {
    args.push_back("--api-base-url");
    args.push_back(base.empty() ? gw_.base() : base);
    return RunZelk(args, home_.path());
  }

  // Every operation answers 2xx (zelk exits 0) when sent to base: the
  // gateway itself, or anything placed in front of it that passes its
  // requests on. Created, written, merged, read and deleted in the order the
  // routes allow, with a seed for the records that no operation writes.
  void expectEveryOperationSucceeds(const std::string& base);

  TempDir home_;
  RunningGateway gw_;
};

struct Sent {
  std::string command;
  ProcessResult result;
};

// One zelk command line for each operation of the tables, with any
// identifiers and an empty JSON body where it takes one; the signed
// services are reached with the service user's signature.
std::vector<std::vector<std::string>> everyOperation() {
  std::vector<std::vector<std::string>> jobs;
  ForEachOperation([&](const Operation& op) {
    std::vector<std::string> words;
    std::string group(op.group);
    size_t space = group.find(' ');
    words.push_back(group.substr(0, space));
    if (space != std::string::npos) words.push_back(group.substr(space + 1));
    words.emplace_back(op.op.verb);
    ops::ForEachId(op.op.path, [&](std::string_view id) {
      words.push_back("--" + std::string(id));
      words.push_back("id-" + std::string(id));
    });
    if (op.op.body) {
      words.push_back("--body");
      words.push_back("{}");
    }
    if (!op.service.signatureScheme.empty()) {
      words.push_back("--auth");
      words.push_back("svc");
    }
    jobs.push_back(std::move(words));
  });
  return jobs;
}

// Runs the command lines on four workers, each against base.
std::vector<Sent> sendAll(const std::vector<std::vector<std::string>>& jobs, const std::string& home,
                          const std::string& base) {
  std::vector<Sent> sent(jobs.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < jobs.size(); i = next++) {
        std::string command = "zelk";
        for (const auto& word : jobs[i]) command += " " + word;
        std::vector<std::string> args = jobs[i];
        args.push_back("--api-base-url");
        args.push_back(base);
        sent[i] = Sent{command, RunZelk(args, home)};
      }
    });
  }
  for (auto& t : workers) t.join();
  return sent;
}

// Each command succeeded or met a record that does not exist; never an
// unknown route or a method the path does not have. Returns how many
// succeeded.
size_t expectOkOrNotFound(const std::vector<Sent>& sent) {
  size_t ok = 0, notFound = 0;
  for (const Sent& s : sent) {
    const ProcessResult& r = s.result;
    EXPECT_EQ(r.err.find("unknown_route"), std::string::npos) << s.command << "\n" << r.err;
    EXPECT_EQ(r.err.find("method_not_allowed"), std::string::npos) << s.command << "\n" << r.err;
    if (r.status == 0) {
      ++ok;
    } else if (r.status == 1 && r.err.find("HTTP 404: {\"error\":{\"code\":\"not_found\"") != std::string::npos) {
      ++notFound;
    } else {
      ADD_FAILURE() << s.command << " exited " << r.status << "\n" << r.err;
    }
  }
  EXPECT_EQ(ok + notFound, sent.size());
  return ok;
}

// Every one of the operations meets a route.
TEST_F(ZelkAgainstGateway, EveryOperationReachesARoute) {
  std::vector<std::vector<std::string>> jobs = everyOperation();
  ASSERT_EQ(jobs.size(), extension::Catalogue().size());
  std::vector<Sent> sent = sendAll(jobs, home_.path(), gw_.base());
  size_t ok = expectOkOrNotFound(sent);
  RecordProperty("succeeded", std::to_string(ok));
  RecordProperty("not_found", std::to_string(jobs.size() - ok));
}

// The same requests through a validating proxy (Prism, --errors) that
// checks each request and each answer, 404s included, against the
// gateway's own OpenAPI document: not one departs from it.
TEST_F(ZelkAgainstGateway, EveryOperationAgreesWithTheOpenApiDocument) {
  ValidatingProxy proxy(gw_.gateway().OpenApi(), gw_.base());
  std::vector<std::vector<std::string>> jobs = everyOperation();
  std::vector<Sent> sent = sendAll(jobs, home_.path(), proxy.BaseUrl());
  expectOkOrNotFound(sent);
  EXPECT_EQ(proxy.Exchanges(), jobs.size());
  std::vector<std::string> violations = proxy.Violations();
  EXPECT_TRUE(violations.empty()) << violations.size() << " violations, the first:\n" << violations.front();
}

// The proxy is no formality: a request outside the document is refused
// and reported, and so is an answer outside it (here, a document that
// wants every listing to count its records).
TEST_F(ZelkAgainstGateway, TheValidatingProxyReportsDepartures) {
  auto doc = platform::ParseJson(gw_.gateway().OpenApi());
  ASSERT_TRUE(doc);
  doc->at_pointer("/components/schemas/Records/required").as_array().push_back("total");
  ValidatingProxy proxy(boost::json::serialize(*doc), gw_.base());

  ProcessResult notAnObject = RunZelk({"org", "create", "--body", "[1]", "--api-base-url", proxy.BaseUrl()}, home_.path());
  EXPECT_EQ(notAnObject.status, 1);
  EXPECT_NE(notAnObject.err.find("HTTP 422"), std::string::npos) << notAnObject.err;
  ProcessResult uncounted = RunZelk({"org", "directory", "--api-base-url", proxy.BaseUrl()}, home_.path());
  EXPECT_EQ(uncounted.status, 1);
  EXPECT_NE(uncounted.err.find("HTTP 500"), std::string::npos) << uncounted.err;
  ProcessResult fine = RunZelk({"org", "create", "--body", "{}", "--api-base-url", proxy.BaseUrl()}, home_.path());
  EXPECT_EQ(fine.status, 0) << fine.err;

  std::vector<std::string> violations = proxy.Violations();
  ASSERT_EQ(violations.size(), 2u) << proxy.Log();
  EXPECT_NE(violations[0].find("post /organizations/v1"), std::string::npos) << violations[0];
  EXPECT_NE(violations[1].find("get /organizations/v1"), std::string::npos) << violations[1];
  EXPECT_EQ(proxy.Exchanges(), 3u);
}

void ZelkAgainstGateway::expectEveryOperationSucceeds(const std::string& base) {
  SweepPlan plan = PlanSweep(gw_.gateway().routes());
  auto seeded = gw_.Seed(plan.seed);
  ASSERT_TRUE(seeded) << seeded.error().message;
  std::vector<SweepResult> results =
      RunSweep(plan, [&](const std::vector<std::string>& words) { return zelk(words, base); });

  std::set<std::string> all, succeeded;
  for (const Route& r : gw_.gateway().routes().routes()) all.insert(r.method + " " + r.path);
  size_t seeds = 0;
  for (const SweepResult& s : results) {
    if (s.result.status == 0) {
      succeeded.insert(s.step->Operation());
    } else {
      ADD_FAILURE() << s.command << " (" << ReachName(s.step->route->reach) << ") exited " << s.result.status << "\n"
                    << s.result.err;
    }
    seeds += s.step->route->reach == Reach::kSeed ? 1 : 0;
  }
  EXPECT_EQ(results.size(), extension::Catalogue().size());
  EXPECT_EQ(all.size(), extension::Catalogue().size());
  EXPECT_EQ(succeeded, all);
  RecordProperty("operations", std::to_string(results.size()));
  RecordProperty("seeded_records", std::to_string(seeded->loaded));
  RecordProperty("needing_a_seed", std::to_string(seeds));
}

TEST_F(ZelkAgainstGateway, EveryOperationSucceeds) { expectEveryOperationSucceeds(gw_.base()); }

// The same run through the validating proxy: every request and every 2xx
// answer agrees with the gateway's OpenAPI document.
TEST_F(ZelkAgainstGateway, EveryOperationSucceedsThroughTheValidatingProxy) {
  ValidatingProxy proxy(gw_.gateway().OpenApi(), gw_.base());
  expectEveryOperationSucceeds(proxy.BaseUrl());
  EXPECT_EQ(proxy.Exchanges(), extension::Catalogue().size());
  std::vector<std::string> violations = proxy.Violations();
  EXPECT_TRUE(violations.empty()) << violations.size() << " violations, the first:\n" << violations.front();
}

std::string idOf(const std::string& out) {
  auto v = platform::ParseJson(out);
  return v ? testing::Member(*v, "id") : "";
}

TEST_F(ZelkAgainstGateway, ARecordIsCreatedReadListedUpdatedAndDeleted) {
  ProcessResult created = zelk({"org", "create", "--body", R"({"name":"acme","plan":"free"})"});
  ASSERT_EQ(created.status, 0) << created.err;
  std::string id = idOf(created.out);
  ASSERT_FALSE(id.empty()) << created.out;
  EXPECT_NE(created.out.find("\n  \"name\": \"acme\",\n"), std::string::npos) << created.out;

  ProcessResult got = zelk({"org", "get", "--org", id});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, created.out);

  ProcessResult listed = zelk({"orgs", "directory"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"id\": \"" + id + "\""), std::string::npos) << listed.out;

  ProcessResult updated = zelk({"org", "update", "--org", id, "--body", R"({"name":"acme2"})"});
  EXPECT_EQ(updated.status, 0) << updated.err;
  EXPECT_NE(updated.out.find("\"name\": \"acme2\""), std::string::npos) << updated.out;
  EXPECT_EQ(updated.out.find("\"plan\""), std::string::npos) << updated.out;

  ProcessResult deleted = zelk({"org", "delete", "--org", id});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "zelk org delete: ok\n");

  ProcessResult gone = zelk({"org", "get", "--org", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "zelk org get: morix request failed: HTTP 404: {\"error\":{\"code\":\"not_found\","
                      "\"message\":\"no record " + id + " in /organizations/v1\"}}\n");
}

TEST_F(ZelkAgainstGateway, SignedMarketplaceRequestsWithAnIdempotencyKey) {
  std::vector<std::string> create = {"entitlements", "requests-create", "--auth", "svc", "--body",
                                     R"({"sku":"edge","seats":5})", "--idempotency-key", "demo-key-1"};
  ProcessResult first = zelk(create);
  ASSERT_EQ(first.status, 0) << first.err;
  ProcessResult again = zelk(create);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  ProcessResult listed = zelk({"licenses", "requests-list", "--auth", "svc"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(idOf(first.out).empty(), false);
  EXPECT_EQ(listed.out.find(idOf(first.out)), listed.out.rfind(idOf(first.out)));  // listed once

  create[5] = R"({"sku":"other"})";
  ProcessResult reused = zelk(create);
  EXPECT_EQ(reused.status, 1);
  EXPECT_NE(reused.err.find("zelk entitlements requests-create: tarnel request failed: HTTP 409: "
                            "{\"error\":{\"code\":\"conflict\""),
            std::string::npos)
      << reused.err;

  // Without a key zelk sends a fresh one each time: two records.
  zelk({"rollouts", "create", "--auth", "svc", "--body", "{}"});
  zelk({"rollouts", "create", "--auth", "svc", "--body", "{}"});
  ProcessResult rollouts = zelk({"rollouts", "list", "--auth", "svc"});
  EXPECT_EQ(idOf(rollouts.out), "");
  EXPECT_EQ(std::count(rollouts.out.begin(), rollouts.out.end(), '{'), 3) << rollouts.out;
}

TEST_F(ZelkAgainstGateway, ASignatureForAnotherScopeIsRefused) {
  ProcessOptions opts;
  opts.env["ZELK_CLI_HOME"] = home_.path();
  opts.env["ZELK_PELLOMIRE_SCOPE"] = "elsewhere";
  ProcessResult r = RunProcess({"twins", "get", "--thing", "t1", "--auth", "svc", "--api-base-url", gw_.base()}, opts);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zelk twins get: pellomire request failed: HTTP 403: {\"error\":{\"code\":\"forbidden\","
                       "\"message\":\"the credential scope names the service elsewhere; this service signs as "
                       "drovanect\"}}"),
            std::string::npos)
      << r.err;
  opts.env.erase("ZELK_PELLOMIRE_SCOPE");
  ProcessResult ok = RunProcess({"twins", "get", "--thing", "t1", "--auth", "svc", "--api-base-url", gw_.base()}, opts);
  EXPECT_EQ(ok.status, 1);
  EXPECT_NE(ok.err.find("\"code\":\"not_found\""), std::string::npos) << ok.err;
}

TEST_F(ZelkAgainstGateway, TheIdentityServiceRefusesAServiceUser) {
  // zelk itself stops before sending: the identity client needs a bearer token.
  ProcessResult r = zelk({"org", "directory", "--auth", "svc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zelk org directory: human bearer token is required\n");
}

}  // namespace
}  // namespace zelk::gateway
