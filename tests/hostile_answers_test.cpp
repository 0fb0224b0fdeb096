// Answers no well-behaved service gives, through the built program: huge
// and absurdly deep documents, TLS peers that cannot be trusted, and
// redirects to another host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/internal/platform/json.h"
#include "tests/support/fault_helpers.h"
#include "tests/support/process.h"
#include "tests/support/test_server.h"

namespace zelk {
namespace {

using testing::RawServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;
using testing::Tls;

constexpr char kBearer[] = "hostile-bearer-62fd0";

constexpr char kStore[] = R"({
  "version": 1,
  "credentials": [
    {"name": "default", "kind": "human-interactive", "profile": "prod-intl",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
     "bearer_token": "hostile-bearer-62fd0", "session_context_id": "ctx-1"},
    {"name": "svc", "kind": "service-user", "profile": "prod-intl",
     "created_at": "2026-01-01T00:00:00Z", "updated_at": "2026-01-01T00:00:00Z",
     "account_id": "acct-1", "access_key_id": "AKHOSTILE", "secret_access_key": "hostile-secret-1b7c",
     "no_console_access": true}
  ]
})";

class HostileAnswersE2E : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteFileOrDie(home_.file("credentials.json"), kStore); }

  // Runs the program against base; with stdoutFile, its output goes there.
  testing::ProcessResult run(std::vector<std::string> args, const std::string& base,
                             std::map<std::string, std::optional<std::string>> env = {},
                             const std::string& stdoutFile = "") {
    args.push_back("--api-base-url=" + base);
    testing::ProcessOptions opts;
    opts.stdoutFile = stdoutFile;
    opts.env = std::move(env);
    opts.env["ZELK_CLI_HOME"] = home_.path();
    return testing::RunProcess(args, opts);
  }

  testing::TempDir home_;
};

// ---------------------------------------------------------------------------
// Size and depth

// The memory an answer may cost the program: four times its size plus a
// fixed 64 MiB for the program itself, its libraries and its buffers. An
// instrumented build (sanitizers) keeps shadow memory and freed blocks in
// quarantine, so there the bound is not checked and the answers are smaller.
#if defined(ZELK_SANITIZED)
constexpr bool kCheckMemory = false;
constexpr size_t kBigAnswer = 24u << 20;
#else
constexpr bool kCheckMemory = true;
constexpr size_t kBigAnswer = 100u << 20;
#endif

long boundKiB(size_t answerBytes) { return static_cast<long>((4 * answerBytes + (64u << 20)) / 1024); }

// Compares a file, read in pieces, with the text handed to Expect in
// pieces, so that neither needs to sit in memory whole.
class FileComparison {
 public:
  explicit FileComparison(const std::string& path) : f_(std::fopen(path.c_str(), "rb")), buf_(1u << 20) {}
  ~FileComparison() {
    if (f_) std::fclose(f_);
  }

  void Expect(std::string_view text) {
    while (!text.empty() && mismatchAt_ < 0) {
      if (pos_ == len_ && !refill()) {
        mismatchAt_ = static_cast<long long>(offset_);  // the file ends early
        return;
      }
      const size_t n = std::min(text.size(), len_ - pos_);
      for (size_t i = 0; i < n; ++i) {
        if (buf_[pos_ + i] != text[i]) {
          mismatchAt_ = static_cast<long long>(offset_ + i);
          return;
        }
      }
      pos_ += n;
      offset_ += n;
      text.remove_prefix(n);
    }
  }

  // -1 when the file held exactly the expected text, else the offset of the
  // first difference.
  long long Finish() {
    if (mismatchAt_ < 0 && (pos_ < len_ || refill())) mismatchAt_ = static_cast<long long>(offset_);
    return f_ ? mismatchAt_ : 0;
  }

 private:
  bool refill() {
    if (!f_) return false;
    len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
    pos_ = 0;
    return len_ > 0;
  }

  std::FILE* f_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0, offset_ = 0;
  long long mismatchAt_ = -1;
};

// A listing of at least `bytes` bytes, shaped like the services' own: items
// with strings (some with escapes), numbers, nested objects and arrays. The
// items are made by item(i, pretty): compact as an answer, or as the
// program prints it (escapes of <, > and é resolved as its JSON output
// writes them, keys sorted, two blanks per level).
std::string item(size_t i, bool pretty) {
  char buf[1024];
  const char* active = i % 2 ? "true" : "false";
  const int n = pretty ? std::snprintf(buf, sizeof buf,
                                       "    {\n"
                                       "      \"big\": 1%018zu,\n"
                                       "      \"id\": \"item-%08zu\",\n"
                                       "      \"name\": \"Device \\\"%zu\\\" \\u003cb\\u003e\xC3\xA9\\u003c/b\\u003e\",\n"
                                       "      \"owner\": {\n"
                                       "        \"active\": %s,\n"
                                       "        \"org\": \"o-%zu\",\n"
                                       "        \"quota\": null\n"
                                       "      },\n"
                                       "      \"ratio\": %zu.25,\n"
                                       "      \"seats\": %zu,\n"
                                       "      \"tags\": [\n"
                                       "        \"a\",\n"
                                       "        \"b\",\n"
                                       "        \"c\"\n"
                                       "      ]\n"
                                       "    }",
                                       i, i, i, active, i % 97, i % 7, i % 1000)
                       : std::snprintf(buf, sizeof buf,
                                       "{\"id\":\"item-%08zu\",\"name\":\"Device \\\"%zu\\\" <b>\\u00e9</b>\","
                                       "\"seats\":%zu,\"ratio\":%zu.25,\"tags\":[\"a\",\"b\",\"c\"],"
                                       "\"owner\":{\"org\":\"o-%zu\",\"active\":%s,\"quota\":null},\"big\":1%018zu}",
                                       i, i, i % 1000, i % 7, i % 97, active, i);
  return std::string(buf, static_cast<size_t>(n));
}

std::string listing(size_t bytes, size_t* items) {
  std::string s;
  s.reserve(bytes + 4096);
  s += "{\"items\":[";
  size_t i = 0;
  for (; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += item(i, false);
  }
  s += "],\"next\":null}";
  *items = i;
  return s;
}

TEST_F(HostileAnswersE2E, HundredMegabyteAnswersArePrintedWithinTheMemoryBound) {
  const std::string printed = home_.file("printed");
  size_t items = 0;
  {
    const std::string json = listing(kBigAnswer, &items);
    RawServer server(testing::RawAnswer(200, json));
    auto r = run({"twins", "get", "--thing", "t1"}, server.Url(), {}, printed);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (kCheckMemory) {
      EXPECT_LE(r.maxRssKiB, boundKiB(json.size())) << "answer of " << json.size() << " bytes";
    }
  }
  FileComparison want(printed);
  want.Expect("{\n  \"items\": [\n");
  for (size_t i = 0; i < items; ++i) {
    if (i) want.Expect(",\n");
    want.Expect(item(i, true));
  }
  want.Expect("\n  ],\n  \"next\": null\n}\n");
  EXPECT_EQ(want.Finish(), -1) << "the printed answer differs at that offset";

  // Not JSON: passed through unchanged.
  std::string text(kBigAnswer, 'x');
  for (size_t i = 80; i < text.size(); i += 81) text[i] = '\n';
  {
    RawServer plain(testing::RawAnswer(200, text));
    auto r = run({"twins", "get", "--thing", "t1"}, plain.Url(), {}, printed);
    ASSERT_EQ(r.status, 0) << r.err;
    if (kCheckMemory) {
      EXPECT_LE(r.maxRssKiB, boundKiB(text.size()));
    }
  }
  FileComparison same(printed);
  same.Expect(text);
  same.Expect("\n");
  EXPECT_EQ(same.Finish(), -1) << "the text came back changed at that offset";
}

TEST_F(HostileAnswersE2E, AMillionNestedArraysPassUnchanged) {
  constexpr size_t kDepth = 1000000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  ASSERT_FALSE(platform::IsValidJson(deep));  // deeper than any answer is decoded
  RawServer server(testing::RawAnswer(200, deep));

  auto r = run({"twins", "get", "--thing", "t1"}, server.Url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == deep + "\n") << "the answer came back changed";
  if (kCheckMemory) {
    EXPECT_LE(r.maxRssKiB, boundKiB(deep.size()));
  }

  // The identity client does not take an answer it cannot decode.
  r = run({"org", "get", "--org", "o1"}, server.Url());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk org get: Morix returned non-JSON response\n");
  if (kCheckMemory) {
    EXPECT_LE(r.maxRssKiB, boundKiB(deep.size()));
  }
}

// An answer larger than the memory the program may have: one line and
// status 1, not a crash. The address space is limited with ulimit -v, which
// an instrumented build (whose shadow memory needs terabytes of address
// space) cannot run under.
TEST_F(HostileAnswersE2E, AnswersLargerThanMemoryFailCleanly) {
#if defined(ZELK_SANITIZED)
  GTEST_SKIP() << "an address-space limit and the sanitizers' shadow memory exclude each other";
#endif
  const std::string text(64u << 20, 'x');
  RawServer server(testing::RawAnswer(200, text));
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"org", "get", "--org", "o1"}, {"twins", "get", "--thing", "t1"}}) {
    std::vector<std::string> args = {"-c", "ulimit -v 49152 && exec \"$0\" \"$@\"", ZELK_BINARY_PATH};
    args.insert(args.end(), words.begin(), words.end());
    args.push_back("--api-base-url=" + server.Url());
    testing::ProcessOptions opts;
    opts.binary = "/bin/sh";
    opts.env["ZELK_CLI_HOME"] = home_.path();
    auto r = testing::RunProcess(args, opts);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string path = words[0] == "org" ? "/organizations/v1/o1" : "/twins/v1/t1";
    EXPECT_EQ(r.err, "zelk " + words[0] + " get: Get \"" + server.Url(path) + "\": the answer does not fit in memory\n");
  }
}

// The deepest answer that is still decoded prints two blanks of indentation
// per level on each of its lines: 20 KB become about 200 MB of output, which
// is written as it is made, never held whole.
TEST_F(HostileAnswersE2E, TheDeepestDecodedAnswerIsStreamed) {
  const size_t depth = platform::kJsonMaxDepth;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  ASSERT_TRUE(platform::IsValidJson(deep));
  ASSERT_FALSE(platform::IsValidJson("[" + deep + "]"));
  RawServer server(testing::RawAnswer(200, deep));

  const std::string printed = home_.file("printed");
  auto r = run({"twins", "get", "--thing", "t1"}, server.Url(), {}, printed);
  ASSERT_EQ(r.status, 0) << r.err;
  if (kCheckMemory) {
    EXPECT_LE(r.maxRssKiB, boundKiB(deep.size()));
  }
  FileComparison want(printed);
  const std::string blanks(2 * depth, ' ');
  for (size_t k = 0; k + 1 < depth; ++k) {
    want.Expect(std::string_view(blanks).substr(0, 2 * k));
    want.Expect("[\n");
  }
  want.Expect(std::string_view(blanks).substr(0, 2 * (depth - 1)));
  want.Expect("[]\n");
  for (size_t k = depth - 1; k-- > 0;) {
    want.Expect(std::string_view(blanks).substr(0, 2 * k));
    want.Expect("]\n");
  }
  EXPECT_EQ(want.Finish(), -1) << "the deep answer was printed otherwise from that offset";
}

// ---------------------------------------------------------------------------
// TLS

// Bytes a client must never send in the clear.
bool inTheClear(const std::string& bytes) {
  for (std::string_view needle : {std::string_view("HTTP/1.1"), std::string_view("GET "),
                                  std::string_view("/organizations/"), std::string_view("Authorization"),
                                  std::string_view(kBearer)}) {
    if (bytes.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(HostileAnswersE2E, UntrustedPeersAreRefusedBeforeAnythingIsSent) {
  TestServer stranger(nullptr, Tls::kValid);  // whose CA the program is told to trust in the first case
  struct Case {
    std::string name;
    Tls tls;
    bool trustOwnCa;
    std::string reason;
  } cases[] = {
      {"unknown authority", Tls::kValid, false, "certificate signed by unknown authority"},
      {"wrong host", Tls::kWrongHost, true, "certificate does not match host \"127.0.0.1\""},
      {"expired", Tls::kExpired, true, "certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([](const RecordedRequest&) { return Reply{200, {}, "{}"}; }, c.tls);
    testing::RecordingRelay relay(server.port());
    const std::string base = "https://127.0.0.1:" + std::to_string(relay.port());
    auto r = run({"org", "get", "--org", "o1"}, base,
                 {{"SSL_CERT_FILE", c.trustOwnCa ? server.CaFile() : stranger.CaFile()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Wine's WinHTTP reports every certificate it refuses as a failed
    // handshake; Windows' own names the reason.
    const std::string reason = testing::ProgramRunsUnderWine()
                                   ? "protocol mismatch: the server does not speak TLS (a plain HTTP port?)"
                                   : "TLS certificate could not be verified: " + c.reason;
    EXPECT_EQ(r.err, "zelk org get: Get \"" + base + "/organizations/v1/o1\": " + reason + "\n");
    relay.WaitUntilIdle();
    const std::string sent = relay.ClientBytes();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(static_cast<unsigned char>(sent[0]), 0x16) << "the first bytes are no TLS handshake";
    EXPECT_FALSE(inTheClear(sent));
    EXPECT_EQ(server.RequestCount(), 0u);
  }

  // The same road with a peer that can be trusted: the request arrives, and
  // still nothing of it crossed the wire in the clear.
  if (testing::ProgramIsWindows()) {
    GTEST_SKIP() << "the untrusted peers were checked; the trusted one makes the test's CA known through "
                    "SSL_CERT_FILE, which the Windows program does not read (it trusts the system's store, and "
                    "Wine's WinHTTP trusts no authority the test adds to it)";
  }
  TestServer server([](const RecordedRequest&) { return Reply{200, {}, "{\"ok\":true}"}; }, Tls::kValid);
  testing::RecordingRelay relay(server.port());
  auto r = run({"org", "get", "--org", "o1"}, "https://127.0.0.1:" + std::to_string(relay.port()),
               {{"SSL_CERT_FILE", server.CaFile()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"ok\": true\n}\n");
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(*server.LastRequest().Header("Authorization"), std::string("Bearer ") + kBearer);
  relay.WaitUntilIdle();
  EXPECT_FALSE(inTheClear(relay.ClientBytes()));
}

// ---------------------------------------------------------------------------
// Redirects

TEST_F(HostileAnswersE2E, RedirectsToAnotherHostLeaveTheAuthorizationBehind) {
  TestServer other([](const RecordedRequest& r) {
    return Reply{200, {}, "{\"from\":\"" + r.method + " " + r.path + "\"}"};
  });
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string host;  // where the redirect points: another host, or the same
    std::string method, body;
    bool authorization;  // whether the second request carries one
  } cases[] = {
      {{"org", "get", "--org", "o1"}, 302, "localhost", "GET", "", false},
      {{"org", "create", "--body", "{\"name\":\"n\"}"}, 307, "localhost", "POST", "{\"name\":\"n\"}", false},
      {{"twins", "get", "--thing", "t1", "--auth", "svc"}, 301, "localhost", "GET", "", false},
      {{"licenses", "requests-create", "--body", "{}", "--auth", "svc"}, 308, "localhost", "POST", "{}", false},
      {{"org", "get", "--org", "o1"}, 302, "127.0.0.1", "GET", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + std::to_string(c.status) + " to " + c.host);
    // The first server sends every request but one for /landing on: to
    // the other server under another name, or to itself.
    TestServer first;
    TestServer& target = c.host == "127.0.0.1" ? first : other;
    const std::string location = target.Url("/landing", c.host);
    first.SetHandler([&, location](const RecordedRequest& r) {
      if (r.path == "/landing") return Reply{200, {}, "{\"from\":\"" + r.method + " " + r.path + "\"}"};
      return Reply{c.status, {{"Location", location}}, ""};
    });
    const size_t before = target.RequestCount();
    auto r = run(c.words, first.Url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"from\": \"" + c.method + " /landing\"\n}\n");
    EXPECT_EQ(r.err, "");
    const std::vector<RecordedRequest> sent = first.Requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.front().Header("Authorization"), nullptr);
    ASSERT_EQ(target.RequestCount(), before + (&target == &first ? 2 : 1));
    const RecordedRequest second = target.LastRequest();
    EXPECT_EQ(second.path, "/landing");
    EXPECT_EQ(second.method, c.method);
    EXPECT_EQ(second.body, c.body);
    ASSERT_EQ(second.Header("Authorization") != nullptr, c.authorization);
    if (c.authorization) {
      EXPECT_EQ(*second.Header("Authorization"), std::string("Bearer ") + kBearer);
    }
  }
}

// A 303 after a write turns it into a GET without body, and the headers
// that described the body stay behind with it. A signed request keeps its
// signature headers together (they cannot verify after the method changed,
// and the content hash still names the body that was signed).
TEST_F(HostileAnswersE2E, AWriteSentOnBySeeOtherArrivesAsAPlainGet) {
  struct Case {
    std::vector<std::string> words;
    bool isSigned;
  } cases[] = {
      {{"org", "create", "--body", "{\"name\":\"n\"}"}, false},
      {{"licenses", "requests-create", "--body", "{\"seats\":3}", "--auth", "svc"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0]);
    TestServer server([](const RecordedRequest& r) {
      if (r.path == "/landing") return Reply{200, {}, "{\"from\":\"" + r.method + " " + r.path + "\"}"};
      return Reply{303, {{"Location", "/landing"}}, ""};
    });
    auto r = run(c.words, server.Url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"from\": \"GET /landing\"\n}\n");
    const std::vector<RecordedRequest> sent = server.Requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_NE(sent[0].Header("Content-Type"), nullptr);
    EXPECT_EQ(sent[1].method, "GET");
    EXPECT_EQ(sent[1].body, "");
    EXPECT_EQ(sent[1].Header("Content-Type"), nullptr);
    EXPECT_EQ(sent[1].Header("Content-Length"), nullptr);
    ASSERT_NE(sent[1].Header("Authorization"), nullptr);
    EXPECT_EQ(*sent[1].Header("Authorization"), *sent[0].Header("Authorization"));
    if (c.isSigned) {
      for (const char* name : {"X-Zelk-Date", "X-Zelk-Content-Sha256", "Idempotency-Key"}) {
        ASSERT_NE(sent[1].Header(name), nullptr) << name;
        EXPECT_EQ(*sent[1].Header(name), *sent[0].Header(name)) << name;
      }
    }
  }
}

// A write the service made reports its answer, even when the answer's head
// is large (here four times the 64 KiB the program once took): the head may
// take 1 MiB, and on Linux as much as libcurl allows (300 KiB).
TEST_F(HostileAnswersE2E, AWriteAnsweredWithALargeHeadIsASuccess) {
  std::string head = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n";
  for (int i = 0; head.size() < 256 * 1024; ++i) {
    head += "Link: </organizations/v1/o-" + std::to_string(i) + ">; rel=\"related\"\r\n";
  }
  const std::string body = R"({"id":"o-1","name":"n"})";
  RawServer server(testing::RawReply{head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body});
  auto r = run({"org", "create", "--body", R"({"name":"n"})"}, server.Url());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"id\": \"o-1\",\n  \"name\": \"n\"\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(server.RequestCount(), 1u);
}

}  // namespace
}  // namespace zelk
