/*
 * Tests seed loading and export against the catalog's route table, some through a running gateway
 * over HTTP and some directly on a store. They check where records land, that a second load
 * changes nothing, the wording of refusals and that a refused seed loads nothing. They also cover
 * reading a seed file, a state reset that makes the seed again, and an export that seeds an
 * identical state.
 */
#include "gateway/seed.h"

#include <gtest/gtest.h>

#include "gateway/document.h"
#include "gateway/testing.h"
#include "tests/support/process.h"

namespace zelk::gateway {
namespace {

using namespace zelk::gateway::testing;
using zelk::testing::TempDir;
using zelk::testing::WriteFileOrDie;

// A fixed time keeps the stamps ComposeRecord gives records without their own stamps the same from
// run to run.
constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// Built once on first use and shared by every test.
const RouteTable& routes() {
  static const RouteTable t = RouteTable::FromCatalog();
  return t;
}

// A failed open throws, which ends the test at once instead of going on with no store.
std::unique_ptr<Store> emptyStore(const std::string& path = "") {
  auto s = Store::Open(path);
  if (!s) throw std::runtime_error(s.error().message);
  return std::move(*s);
}

TEST(GatewaySeed, RecordsAreLoadedWhereThePathsSay) {
  RunningGateway gw;
  auto count = gw.Seed(R"({
    "/quota/v1/plans/basic": {"name": "basic", "seats": 5},
    "/twins/v1/t1": {"desired": {"led": "on"}},
    "/organizations/v1/a%2Fb": {"id": "a/b"},
    "/audit/v1/events/e1": {"actions": [{"action": "x", "at": "2025-01-01T00:00:00Z"}],
                            "created_at": "2025-01-01T00:00:00Z", "updated_at": "2025-02-01T00:00:00Z"}
  })");
  ASSERT_TRUE(count) << count.error().message;
  // All four paths were new, so each one is loaded and none is kept.
  EXPECT_EQ(count->loaded, 4u);
  EXPECT_EQ(count->kept, 0u);

  HttpReply plan = Call(gw.port(), "GET", "/quota/v1/plans/basic");
  ASSERT_EQ(plan.status, 200) << plan.body;
  boost::json::value p = plan.Json();
  // No id was given, so the record takes its path's last segment.
  EXPECT_EQ(testing::Member(p, "id"), "basic");  // the path's last segment
  EXPECT_EQ(p.at("seats"), 5);
  EXPECT_FALSE(testing::Member(p, "created_at").empty());
  // With no stamps given, both are set to the same seed time.
  EXPECT_EQ(testing::Member(p, "created_at"), testing::Member(p, "updated_at"));
  // A document in the seeded record is the document.
  HttpReply twin = Call(gw.port(), "GET", "/twins/v1/t1");
  EXPECT_EQ(twin.Json().at("desired"), (boost::json::object{{"led", "on"}}));
  // The key's "%2F" decodes to "/", so the given id "a/b" matches the last segment.
  EXPECT_EQ(testing::Member(Call(gw.port(), "GET", "/organizations/v1/a%2Fb").Json(), "id"), "a/b");
  // What the gateway keeps of its own is kept as given.
  boost::json::value event = Call(gw.port(), "GET", "/audit/v1/events/e1").Json();
  EXPECT_EQ(testing::Member(event, "created_at"), "2025-01-01T00:00:00Z");
  EXPECT_EQ(testing::Member(event, "updated_at"), "2025-02-01T00:00:00Z");
  EXPECT_EQ(event.at("actions").as_array().size(), 1u);
  // The records are as clients' records are: listed, changed, deleted.
  EXPECT_EQ(Call(gw.port(), "GET", "/quota/v1/plans").Json().at("items").as_array().size(), 1u);
  // A DELETE answered with 204 shows that a seeded record can be removed like any other.
  EXPECT_EQ(Call(gw.port(), "DELETE", "/organizations/v1/a%2Fb").status, 204);
}

// Loading is idempotent, and a seed never overwrites a record that exists,
// changed since or not.
TEST(GatewaySeed, ASecondLoadChangesNothing) {
  TempDir dir;
  std::string data = dir.file("gw.db");
  const std::string seed =
      R"({"/organizations/v1/basic": {"name": "basic"}, "/organizations/v1/pro": {"name": "pro"}})";
  {
    auto store = emptyStore(data);
    auto first = LoadSeed(seed, routes(), *store, kNow);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->loaded, 2u);
  }
  RunningGateway gw(TestConfig(), data);
  // Taking the export before the second load lets the test show that loading again changes no byte
  // of the state.
  std::string before = ExportState(gw.gateway().store());
  auto again = gw.Seed(seed);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->loaded, 0u);
  EXPECT_EQ(again->kept, 2u);
  EXPECT_EQ(ExportState(gw.gateway().store()), before);

  // One record is changed and the other deleted, so the third load must keep the changed one as it
  // is and make the deleted one again.
  ASSERT_EQ(Call(gw.port(), "PUT", "/organizations/v1/basic", R"({"name":"changed"})").status, 200);
  EXPECT_EQ(Call(gw.port(), "DELETE", "/organizations/v1/pro").status, 204);
  auto third = gw.Seed(seed);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->kept, 1u);
  EXPECT_EQ(third->loaded, 1u);  // a deleted record is seeded again
  // The changed name survives, so the seed did not overwrite it.
  EXPECT_EQ(testing::Member(Call(gw.port(), "GET", "/organizations/v1/basic").Json(), "name"), "changed");
}

// A refused seed is one line that names the path, never a record's content,
// and loads nothing.
TEST(GatewaySeed, RefusalsNameThePathAndLoadNothing) {
  struct Case {
    std::string seed;
    std::string message;
  };
  // Most cases put this valid member first, so a later refusal also shows that nothing is loaded.
  // Its name contains "s3cret", so the message must not echo even an accepted record.
  const std::string good = R"("/quota/v1/plans/basic": {"name": "s3cret-good"}, )";
  // The first text ends after 43 characters with no closing brace, so the parser reports column
  // 44. The long-path case has 16 bytes of prefix and 8192 of 'p', 8208 in all. It is shown as its
  // first 200 bytes, the prefix and 184 'p's, followed by "...". The "\n" key decodes to a
  // newline, which the quoted path shows escaped, so the message stays on one line.
  const Case cases[] = {
      {"{\"/quota/v1/plans/basic\": {\"name\": \"s3cret\"",
       "the text is not valid JSON: incomplete JSON at line 1, column 44 (expected ',' or '}')"},
      {R"(["/quota/v1/plans/basic"])", "the text is not a JSON object of record paths to records"},
      {"{" + good + R"("/quota/v1/plans/p2": {"n": 1e400}})",
       "the text holds a number beyond the range of a double at line 1, column 85"},
      {"{" + good + "\"/quota/v1/plans/p2\": {\"n\": \"\xff\"}}", "the text is not UTF-8"},
      {"{" + good + R"("/nowhere/v1/x": {"k": "s3cret"}})", "no operation keeps a record at \"/nowhere/v1/x\""},
      {"{" + good + R"("/quota/v1/plans": {"k": "s3cret"}})", "no operation keeps a record at \"/quota/v1/plans\""},
      {"{" + good + R"("/twins/v1/t1/desired": {"k": "s3cret"}})",
       "no operation keeps a record at \"/twins/v1/t1/desired\""},
      {"{" + good + R"("/nowhere\n/x": {"k": "s3cret"}})", "no operation keeps a record at \"/nowhere\\n/x\""},
      {"{" + good + R"("/identity/v1/accounts/a/delegations/received": {"k": "s3cret"}})",
       "the path \"/identity/v1/accounts/a/delegations/received\" is another route's: no read would find a record "
       "there"},
      {"{" + good + R"("quota/v1/plans/p2": {}})", "the path \"quota/v1/plans/p2\" is not a path as zelk sends it"},
      {"{" + good + R"("/quota/v1/plans/%zz": {}})", "the path \"/quota/v1/plans/%zz\" is not a path as zelk sends it"},
      {"{" + good + R"("/quota/v1/plans/..": {}})", "the path \"/quota/v1/plans/..\" has an empty, . or .. segment"},
      {"{" + good + R"("/quota/v1/plans/%FF": {}})",
       "the path \"/quota/v1/plans/%FF\" has a segment that is not UTF-8 once its escapes are resolved"},
      {"{" + good + R"("/quota/v1/plans/p2": ["s3cret"]})",
       "the record at \"/quota/v1/plans/p2\" is not a JSON object"},
      {"{" + good + R"("/quota/v1/plans/p2": {"id": "s3cret"}})",
       "the record at \"/quota/v1/plans/p2\" has an id other than its path's last segment"},
      {"{" + good + R"("/quota/v1/plans/p2": {"actions": "s3cret"}})",
       "the record at \"/quota/v1/plans/p2\" has actions that are not a list"},
      {"{" + good + R"("/quota/v1/plans/p2": {"created_at": 7}})",
       "the record at \"/quota/v1/plans/p2\" has a created_at that is not a text"},
      {"{" + good + R"("/quota/v1/plans/b%61sic": {}})", "the record at \"/quota/v1/plans/b%61sic\" is named twice"},
      {"{" + good + "\"/quota/v1/plans/" + std::string(kMaxSeedPath, 'p') + "\": {}}",
       "the path \"/quota/v1/plans/" + std::string(200 - 16, 'p') + "\"... is longer than 8192 bytes"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh empty store, so a load left by an earlier case cannot hide a partial
    // load.
    auto store = emptyStore();
    auto r = LoadSeed(c.seed, routes(), *store, kNow);
    ASSERT_FALSE(r) << c.seed;
    EXPECT_EQ(r.error().message, c.message);
    // No case's message may contain the records' content marker, whether the refused record or the
    // valid one before it.
    EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos);
    // An export of "{}\n" means the store is empty, so a refused seed planted nothing, not even
    // its valid first member.
    EXPECT_EQ(ExportState(*store), "{}\n") << c.message;
  }
}

TEST(GatewaySeed, AFileIsReadAndNamedInItsRefusal) {
  TempDir dir;
  std::string file = dir.file("seed.json");
  auto missing = ReadSeedFile(file, routes(), kNow);
  ASSERT_FALSE(missing);
  // The open error from the read carries the path, after the prefix that ReadSeedFile adds.
  EXPECT_EQ(missing.error().message, "cannot read the seed file: open " + file + ": no such file or directory");
  WriteFileOrDie(file, R"({"/nowhere/v1/x": {}})");
  auto refused = ReadSeedFile(file, routes(), kNow);
  ASSERT_FALSE(refused);
  // A refusal in the content is prefixed with "seed file" and the path.
  EXPECT_EQ(refused.error().message, "seed file " + file + ": no operation keeps a record at \"/nowhere/v1/x\"");
  WriteFileOrDie(file, R"({"/quota/v1/plans/basic": {}, "/organizations/v1/o1": {"name": "one"}})");
  auto read = ReadSeedFile(file, routes(), kNow);
  ASSERT_TRUE(read) << read.error().message;
  // The records keep the order of the seed's members, so the second entry is the organization.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].path, "/organizations/v1/o1");
  EXPECT_EQ((*read)[1].collection, "/organizations/v1");
  EXPECT_EQ((*read)[1].id, "o1");
}

// A reset of the state makes the seed's records again, as they were
// seeded, and nothing else.
TEST(GatewaySeed, AResetMakesTheSeedAgain) {
  RunningGateway gw;
  // The plan record is given as {}, so an empty record is valid.
  ASSERT_TRUE(gw.Seed(R"({"/organizations/v1/o1": {"name": "seeded"}, "/quota/v1/plans/basic": {}})"));
  // The seeded body is captured before any change so that the reset can be compared with it byte
  // for byte.
  HttpReply seeded = Call(gw.port(), "GET", "/organizations/v1/o1");
  ASSERT_EQ(Call(gw.port(), "PUT", "/organizations/v1/o1", R"({"name":"changed"})").status, 200);
  // A client's own record is added so that the reset can be shown to remove it.
  ASSERT_EQ(Call(gw.port(), "POST", "/organizations/v1", R"({"name":"client's"})").status, 201);
  ASSERT_EQ(Call(gw.port(), "POST", "/_gateway/reset").status, 204);
  EXPECT_EQ(Call(gw.port(), "GET", "/organizations/v1/o1").body, seeded.body);
  // Only the seeded organization is left after the reset, so the client's record is gone.
  EXPECT_EQ(Call(gw.port(), "GET", "/organizations/v1").Json().at("items").as_array().size(), 1u);
  EXPECT_EQ(Call(gw.port(), "GET", "/quota/v1/plans/basic").status, 200);
}

// The export is in the seed's format, in a fixed order (by collection, then
// as listed), and seeding it into an empty gateway gives the same export.
TEST(GatewaySeed, AnExportSeedsTheSameState) {
  RunningGateway gw;
  ASSERT_EQ(Call(gw.port(), "POST", "/organizations/v1", R"({"id":"o2","name":"second"})").status, 201);
  ASSERT_EQ(Call(gw.port(), "POST", "/organizations/v1", R"({"id":"o1","name":"first"})").status, 201);
  ASSERT_EQ(Call(gw.port(), "PUT", "/organizations/v1/a%2Fb%20c", R"({"tags":{"a":[1,2]}})").status, 201);
  // Writes through sub-resources keep their record at a shorter path: the transition is stored at
  // /alarms/v1/al1, the desired state at /twins/v1/t1 and the profile at /v1/commerce.
  ASSERT_EQ(Call(gw.port(), "POST", "/alarms/v1/al1/transition", R"({"to":"x"})").status, 201);
  ASSERT_EQ(Call(gw.port(), "PATCH", "/twins/v1/t1/desired", R"({"led":"on"})").status, 201);
  ASSERT_EQ(Call(gw.port(), "PUT", "/v1/commerce/profile", R"({"vat":"x"})").status, 201);
  ASSERT_EQ(Call(gw.port(), "POST", "/wendlock/v1/launch-links", R"({"id":"l1"})").status, 201);
  std::string exported = ExportState(gw.gateway().store());

  std::vector<std::string> lines;
  // Every line ends with a newline, so seven records and the two brace lines give nine lines.
  for (size_t at = 0, nl; (nl = exported.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(exported.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 9u) << exported;
  EXPECT_EQ(lines.front(), "{");
  EXPECT_EQ(lines.back(), "}");
  std::vector<std::string> paths;
  // From index 2, after the two-space indent, it takes up to and including the closing quote. For
  // `  "/a": {}` that is index 5, found where "\": " starts, so the length is 5 - 1 = 4, giving
  // "\"/a\"".
  for (size_t i = 1; i + 1 < lines.size(); ++i) paths.push_back(lines[i].substr(2, lines[i].find("\": ") - 1));
  // Collections come in byte order; within /organizations/v1 the order is the order of creation,
  // o2 before o1 and then a%2Fb%20c, not the order of the ids.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"\"/alarms/v1/al1\"", "\"/organizations/v1/o2\"", "\"/organizations/v1/o1\"",
                                      "\"/organizations/v1/a%2Fb%20c\"", "\"/twins/v1/t1\"", "\"/v1/commerce\"",
                                      "\"/wendlock/v1/launch-links/l1\""}));
  EXPECT_TRUE(platform::ParseJson(exported));

  RunningGateway copy;
  auto seeded = copy.Seed(exported);
  ASSERT_TRUE(seeded) << seeded.error().message;
  // The seven records are all loaded into the empty copy, and its export matches the original byte
  // for byte.
  EXPECT_EQ(seeded->loaded, 7u);
  EXPECT_EQ(ExportState(copy.gateway().store()), exported);
  // The overview and the list are built from the stored records, so matching bodies show the copy
  // holds the same state.
  EXPECT_EQ(Call(copy.port(), "GET", "/v1/commerce/overview").body,
            Call(gw.port(), "GET", "/v1/commerce/overview").body);
  EXPECT_EQ(Call(copy.port(), "GET", "/organizations/v1").body, Call(gw.port(), "GET", "/organizations/v1").body);
}

// What the gateway keeps goes out and comes back as it is: numbers with
// their own text, and a record as deep as a record may be (an action's
// input 253 levels deep sits at the deepest level the gateway stores).
TEST(GatewaySeed, AnExportKeepsNumbersAndTheDeepestRecords) {
  RunningGateway gw;
  // A trailing ".0" and a 30-digit integer would both change if the number were parsed into a
  // double and printed again.
  ASSERT_EQ(Call(gw.port(), "PUT", "/organizations/v1/n", R"({"one":1.0,"big":123456789012345678901234567890})").status,
            201);
  const size_t depth = kMaxDocumentDepth - 3;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  HttpReply acted = Call(gw.port(), "POST", "/alarms/v1/a1/transition", deep);
  ASSERT_EQ(acted.status, 201) << acted.body;
  std::string exported = ExportState(gw.gateway().store());
  // The export keeps the numbers exactly as the client sent them.
  EXPECT_NE(exported.find(R"("one":1.0,"big":123456789012345678901234567890)"), std::string::npos) << exported;

  RunningGateway copy;
  auto seeded = copy.Seed(exported);
  ASSERT_TRUE(seeded) << seeded.error().message;
  EXPECT_EQ(ExportState(copy.gateway().store()), exported);
  // The copy's alarm body equals the body the transition returned, so the deepest record came back
  // unchanged.
  EXPECT_EQ(Call(copy.port(), "GET", "/alarms/v1/a1").body, acted.body);
  // One level more is refused.
  std::string deeper =
      R"({"/alarms/v1/a2": {"v": )" + std::string(kMaxDocumentDepth, '[') + std::string(kMaxDocumentDepth, ']') + "}}";
  auto refused = copy.Seed(deeper);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("the text holds arrays and objects nested deeper than 256 levels"))
      << refused.error().message;
}

}  // namespace
}  // namespace zelk::gateway
