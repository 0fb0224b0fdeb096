// The gateway over HTTP on loopback: each route shape, the error answers,
// idempotency keys, concurrent load and persistence across a restart.
#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "cli/internal/platform/text.h"
#include "gateway/testing.h"
#include "tests/support/process.h"

namespace zelk::gateway {
namespace {

using namespace zelk::gateway::testing;
using zelk::testing::TempDir;

// Pulls the "items" array out of a listing answer. On any other shape it records a non-fatal
// failure that quotes the body and returns an empty array, so the caller's size checks fail
// instead of the test throwing on a missing member.
boost::json::array items(const HttpReply& r) {
  boost::json::value v = r.Json();
  if (!v.is_object() || !v.as_object().contains("items") || !v.at("items").is_array()) {
    ADD_FAILURE() << "no items in " << r.body;
    return {};
  }
  return v.at("items").as_array();
}

// Each test gets a fresh RunningGateway built with its defaults, so no record, key or token
// carries over between tests of this fixture.
class GatewayTest : public ::testing::Test {
 protected:
  RunningGateway gw_;
  // Sends one request to the fixture's gateway, by default with no body and with the Bearer()
  // credentials; pass {} as headers to send a request without credentials.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 httplib::Headers headers = Bearer()) {
    return Call(gw_.port(), method, target, body, std::move(headers));
  }
};

// Three creates, then one listing. Each create answer must carry 201, a fresh id, a Location of
// the collection path plus that id, JSON as its media type, and created_at equal to updated_at on
// a record that has never changed.
TEST_F(GatewayTest, CollectionCreatesAndListsInCreationOrder) {
  std::vector<std::string> ids;
  for (const char* name : {"acme", "globex", "initech"}) {
    HttpReply r = call("POST", "/organizations/v1", std::string("{\"name\":\"") + name + "\",\"tier\":1}");
    ASSERT_EQ(r.status, 201) << r.body;
    boost::json::value v = r.Json();
    std::string id = Member(v, "id");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Member(v, "name"), name);
    EXPECT_EQ(v.at("tier"), 1);
    EXPECT_FALSE(Member(v, "created_at").empty());
    EXPECT_EQ(Member(v, "created_at"), Member(v, "updated_at"));
    EXPECT_EQ(r.Header("Location"), "/organizations/v1/" + id);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    ids.push_back(id);
  }
  // The set holds three ids only if no two creates were given the same id.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
  HttpReply list = call("GET", "/organizations/v1");
  ASSERT_EQ(list.status, 200);
  auto all = items(list);
  ASSERT_EQ(all.size(), 3u);
  // The listing is in creation order: its i-th item is the record made by the i-th create.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Member(all[i], "id"), ids[i]);
  // Collections below items are their own.
  EXPECT_EQ(call("POST", "/organizations/v1/o1/ous", "{\"name\":\"eng\"}").status, 201);
  // No organization o1 or o2 was ever created here, yet the collection below o1 takes a record.
  // The collection below o2 stays empty, so each parent path has a collection of its own.
  EXPECT_EQ(items(call("GET", "/organizations/v1/o1/ous")).size(), 1u);
  EXPECT_EQ(items(call("GET", "/organizations/v1/o2/ous")).size(), 0u);
  // A view shows what is kept at the path above it: nothing yet.
  HttpReply view = call("GET", "/v1/commerce/overview");
  // The view answers 200 with an empty object, not 404, when nothing is stored at the path above
  // it.
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(view.body, "{}");
}

// A data file of an earlier version kept each document as a record of its
// own, under its path and the id "": at start each is moved into the record
// whose read shows it. What no route keeps is left as it was.
TEST(GatewayDataFile, DocumentsOfTheEarlierLayoutAreMovedIntoTheirRecords) {
  // The data file lives in the temporary directory, so each run starts from a file that only this
  // test writes.
  TempDir dir;
  const std::string data = dir.file("gateway.db");
  {
    // The store is written directly, without a gateway, in the earlier layout. The block closes it
    // before the gateway opens the same file.
    auto store = Store::Open(data);
    ASSERT_TRUE(store) << store.error().message;
    Transaction tx(**store);
    // The number is written as 1.0 so that the check below also shows that its text survives the
    // move.
    tx.Insert("/twins/v1/t1/desired", "",
              R"({"led":"on","n":1.0,"created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"})");
    tx.Insert("/nowhere/v1/x", "", R"({"kept":true})");
    tx.Commit();
  }
  {
    // Opening the gateway on the file moves the record. The match string closes right after n, so
    // the moved member holds only led and n: the old document's created_at and updated_at are not
    // inside it.
    RunningGateway gw(TestConfig(), data);
    HttpReply twin = Call(gw.port(), "GET", "/twins/v1/t1");
    ASSERT_EQ(twin.status, 200) << twin.body;
    EXPECT_NE(twin.body.find(R"("desired":{"led":"on","n":1.0})"), std::string::npos) << twin.body;
  }
  // The gateway is gone by now, so the file can be opened again to look at its raw records. The
  // moved document's record is removed, and the one no route keeps is unchanged.
  auto store = Store::Open(data);
  ASSERT_TRUE(store) << store.error().message;
  Transaction tx(**store, Transaction::Mode::kRead);
  EXPECT_FALSE(tx.Get("/twins/v1/t1/desired", ""));
  EXPECT_EQ(tx.Get("/nowhere/v1/x", "").value_or(""), R"({"kept":true})");
}

// An id given in the body is kept exactly as sent, slash and space included.
TEST_F(GatewayTest, CreateWithAnIdOfItsOwn) {
  HttpReply r = call("POST", "/organizations/v1", R"({"id":"a/b c","name":"named"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Member(r.Json(), "id"), "a/b c");
  // (The client library decodes Location; the raw answer keeps the escapes.)
  std::string body = R"({"id":"c/d"})";
  // RawCall sends the bytes as written and returns the raw reply, so the escaping of the Location
  // header can be checked: the id c/d appears there as c%2Fd.
  std::string raw = RawCall(gw_.port(), "POST /organizations/v1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                            std::string(kToken) +
                                            "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(raw.find("\r\nLocation: /organizations/v1/c%2Fd\r\n"), std::string::npos) << raw;
  // The percent-escaped path a%2Fb%20c reads the record whose id is "a/b c", so a path segment is
  // decoded before the record is looked up.
  EXPECT_EQ(Member(call("GET", "/organizations/v1/a%2Fb%20c").Json(), "name"), "named");
  // Creating a second record with an id that is taken is a 409 conflict, even when its other
  // members differ.
  HttpReply again = call("POST", "/organizations/v1", R"({"id":"a/b c"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.ErrorCode(), "conflict");
  // An id must be a string that is neither empty nor . or ..; a number, an empty string or null is
  // refused with 400 bad_request.
  for (const char* bad : {R"({"id":7})", R"({"id":""})", R"({"id":null})", R"({"id":"."})", R"({"id":".."})"}) {
    HttpReply b = call("POST", "/organizations/v1", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(b.ErrorCode(), "bad_request") << bad;
  }
}

// An id that is the word of a path another route reads beside the
// collection is refused: a read of its Location would meet that route.
TEST_F(GatewayTest, AnIdThatIsAnotherRoutesPathIsRefused) {
  // message holds the exact error text that each case expects.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* message;
  };
  // The route's word is refused both as an id in a POST body and as the last segment of a PUT
  // path.
  const Case cases[] = {
      {"POST", "/identity/v1/accounts/a/delegations", R"({"id":"received"})",
       "the id received names the path /identity/v1/accounts/a/delegations/received, which is another route's"},
      {"POST", "/identity/v1/organizations/o/permission-sets", R"({"id":"managed-policies"})",
       "the id managed-policies names the path /identity/v1/organizations/o/permission-sets/managed-policies, which "
       "is another route's"},
      {"PUT", "/identity/v1/organizations/o/permission-sets/managed-policies", "{}",
       "the id managed-policies names the path /identity/v1/organizations/o/permission-sets/managed-policies, which "
       "is another route's"},
  };
  for (const Case& c : cases) {
    HttpReply r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target << "\n" << r.body;
    EXPECT_EQ(r.ErrorCode(), "bad_request");
    EXPECT_EQ(Member(r.Json().at("error"), "message"), c.message);
  }
  // The refused requests stored nothing: both collections still list no items.
  EXPECT_TRUE(items(call("GET", "/identity/v1/accounts/a/delegations")).empty());
  EXPECT_TRUE(items(call("GET", "/identity/v1/organizations/o/permission-sets")).empty());
  // Other ids are stored and read at their Location.
  HttpReply made = call("POST", "/identity/v1/accounts/a/delegations", R"({"id":"given"})");
  ASSERT_EQ(made.status, 201) << made.body;
  // After the record "given" is made, the path ending in received still reaches the other route
  // and answers 200.
  EXPECT_EQ(call("GET", "/identity/v1/accounts/a/delegations/received").status, 200);
  // ps1 is not the word of any other route here, so the PUT creates the record under it and
  // answers 201.
  EXPECT_EQ(call("PUT", "/identity/v1/organizations/o/permission-sets/ps1", "{}").status, 201);
  EXPECT_EQ(call("GET", "/identity/v1/organizations/o/permission-sets/ps1").status, 200);
}

TEST_F(GatewayTest, ItemReadReplaceMergeDelete) {
  HttpReply c = call("POST", "/organizations/v1", R"({"name":"acme","plan":"free","tags":{"a":1,"b":2}})");
  std::string id = Member(c.Json(), "id");
  std::string path = "/organizations/v1/" + id;
  std::string createdAt = Member(c.Json(), "created_at");

  // The read answers with the same bytes as the create did.
  HttpReply got = call("GET", path);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, c.body);

  // PUT replaces the client's members; id and created_at stay the gateway's.
  HttpReply put = call("PUT", path, R"({"name":"acme2","id":"other","created_at":"never"})");
  // The PUT body gives its own id and created_at, but the answer keeps the gateway's values for
  // both.
  ASSERT_EQ(put.status, 200) << put.body;
  boost::json::value p = put.Json();
  EXPECT_EQ(Member(p, "id"), id);
  EXPECT_EQ(Member(p, "name"), "acme2");
  EXPECT_EQ(Member(p, "created_at"), createdAt);
  // A PUT drops any member its body leaves out: plan was set at creation and is gone now.
  EXPECT_FALSE(p.as_object().contains("plan"));

  // DELETE answers 204 with an empty body.
  HttpReply del = call("DELETE", path);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  // After the delete, both a read and a second DELETE answer 404 not_found.
  for (const char* method : {"GET", "DELETE"}) {
    HttpReply gone = call(method, path);
    EXPECT_EQ(gone.status, 404) << method;
    EXPECT_EQ(gone.ErrorCode(), "not_found") << method;
  }
  // PUT on a name that does not exist creates the record under it.
  HttpReply made = call("PUT", "/organizations/v1/fresh", R"({"name":"fresh"})");
  // The create by PUT answers 201, takes its id from the last path segment and points Location at
  // that same path.
  EXPECT_EQ(made.status, 201);
  EXPECT_EQ(Member(made.Json(), "id"), "fresh");
  EXPECT_EQ(made.Header("Location"), "/organizations/v1/fresh");
  // The listing holds one item because the first record was deleted above.
  EXPECT_EQ(items(call("GET", "/organizations/v1")).size(), 1u);
}

// Starts from a record that has a nested object, so that the merge can be seen on a member of it.
TEST_F(GatewayTest, PatchMergesIntoAnItem) {
  HttpReply c = call("POST", "/registry/v1/models", R"({"name":"m","plan":"free","tags":{"a":1,"b":2}})");
  std::string path = "/registry/v1/models/" + Member(c.Json(), "id");
  // RFC 7396: null removes, objects merge member by member.
  HttpReply patch = call("PATCH", path, R"({"plan":null,"tags":{"b":null,"c":3},"seats":5,"id":"no"})");
  // The patch sets plan to null, merges tags member by member, adds seats, and tries to set id.
  ASSERT_EQ(patch.status, 200) << patch.body;
  boost::json::value m = patch.Json();
  // The id given in the patch is ignored.
  EXPECT_EQ(Member(m, "id"), Member(c.Json(), "id"));
  EXPECT_EQ(Member(m, "name"), "m");
  EXPECT_FALSE(m.as_object().contains("plan"));
  // In tags, a is kept, b is removed by its null and c is added.
  EXPECT_EQ(m.at("tags"), (boost::json::object{{"a", 1}, {"c", 3}}));
  EXPECT_EQ(m.at("seats"), 5);
  EXPECT_EQ(Member(m, "created_at"), Member(c.Json(), "created_at"));
  // The stored record is exactly what the PATCH answered.
  EXPECT_EQ(call("GET", path).body, patch.body);
  // A PATCH of a missing item in this collection is 404 not_found, while the singleton document in
  // SingletonDocuments is started by its first PATCH.
  HttpReply absent = call("PATCH", "/registry/v1/models/nobody", "{}");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(absent.ErrorCode(), "not_found");
  // A patch body must be a JSON object: an array is refused with 400.
  EXPECT_EQ(call("PATCH", path, "[1]").status, 400);
}

TEST_F(GatewayTest, PostToAnItemPathCreatesItUnderThatName) {
  std::string path = "/identity/v1/organizations/o1/permission-sets/ps1/policies/p1";
  // A POST with no body creates the record, taking its id from the last segment: p1.
  HttpReply r = call("POST", path);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Member(r.Json(), "id"), "p1");
  // A second POST to the same item path is a 409, and the listing shows a single record.
  EXPECT_EQ(call("POST", path).status, 409);
  EXPECT_EQ(items(call("GET", "/identity/v1/organizations/o1/permission-sets/ps1/policies")).size(), 1u);
  EXPECT_EQ(call("DELETE", path).status, 204);
}

// Each action is appended to the item's actions array in call order. An entry has the action's
// name and, only when a body was sent, that body as input.
TEST_F(GatewayTest, ActionsAreRecordedOnTheItem) {
  HttpReply c = call("POST", "/v1/entitlements/requests", R"({"sku":"edge"})");
  ASSERT_EQ(c.status, 201) << c.body;
  std::string id = Member(c.Json(), "id");
  // The submit action has an input body.
  HttpReply submit = call("POST", "/v1/entitlements/requests/" + id + "/submit", R"({"note":"please"})");
  ASSERT_EQ(submit.status, 200) << submit.body;
  // The decision action has no body, so its entry has no input member.
  HttpReply decide = call("POST", "/v1/entitlements/requests/" + id + "/decision", "");
  ASSERT_EQ(decide.status, 200) << decide.body;
  boost::json::value d = decide.Json();
  EXPECT_EQ(Member(d, "id"), id);
  EXPECT_EQ(Member(d, "sku"), "edge");
  const auto& actions = d.at("actions").as_array();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(Member(actions[0], "action"), "submit");
  EXPECT_EQ(actions[0].at("input"), (boost::json::object{{"note", "please"}}));
  EXPECT_EQ(Member(actions[1], "action"), "decision");
  EXPECT_FALSE(actions[1].as_object().contains("input"));
  // The item read equals the answer of its latest action.
  EXPECT_EQ(call("GET", "/v1/entitlements/requests/" + id).body, decide.body);
  // The actions stay with the item when it is replaced.
  std::string cred = "/identity/v1/accounts/a1/credentials/c1";
  // The credential is created by PUT, gets one rotate action, and is then replaced by a second
  // PUT.
  EXPECT_EQ(call("PUT", cred, R"({"kind":"key"})").status, 201);
  EXPECT_EQ(call("POST", cred + "/rotate").status, 200);
  HttpReply replaced = call("PUT", cred, R"({"kind":"key2"})");
  // The replacing body has no actions member, yet the one rotate entry survives the PUT.
  EXPECT_EQ(replaced.Json().at("actions").as_array().size(), 1u);
  EXPECT_EQ(Member(replaced.Json(), "kind"), "key2");
  // An action whose body is not valid JSON is refused with 400.
  EXPECT_EQ(call("POST", "/v1/entitlements/requests/" + id + "/submit", "{oops").status, 400);
}

// An action on an item that does not exist yet creates it, as PUT does: the
// item's read, its collection's listing and the views below it see it.
TEST_F(GatewayTest, AnActionCreatesItsItem) {
  // An action on an item that does not exist creates it and answers 201.
  HttpReply made = call("POST", "/alarms/v1/a1/transition", R"({"to":"acknowledged"})");
  ASSERT_EQ(made.status, 201) << made.body;
  // Location points at the item, not at the action's path.
  EXPECT_EQ(made.Header("Location"), "/alarms/v1/a1");
  boost::json::value m = made.Json();
  EXPECT_EQ(Member(m, "id"), "a1");
  ASSERT_EQ(m.at("actions").as_array().size(), 1u);
  EXPECT_EQ(m.at("actions").as_array()[0].at("input"), (boost::json::object{{"to", "acknowledged"}}));
  // As with every new record, created_at equals updated_at.
  EXPECT_EQ(Member(m, "created_at"), Member(m, "updated_at"));
  // The item's read, and its collection's listing below, show the record the action made.
  EXPECT_EQ(call("GET", "/alarms/v1/a1").body, made.body);
  EXPECT_EQ(items(call("GET", "/alarms/v1")).size(), 1u);
  // A second action on the item, which exists now, answers 200, and the item has two entries.
  HttpReply again = call("POST", "/alarms/v1/a1/transition", R"({"to":"cleared"})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.Json().at("actions").as_array().size(), 2u);
  // A refused action creates nothing.
  EXPECT_EQ(call("POST", "/alarms/v1/a2/transition", "{oops").status, 400);
  // The action on a2 was refused for its body, so a2 was never created and its read is 404.
  EXPECT_EQ(call("GET", "/alarms/v1/a2").status, 404);
  // The history of a release is the release with its actions.
  EXPECT_EQ(call("POST", "/v1/publisher/releases/r1/submit").status, 201);
  // The first submit made r1 and answered 201; this second action answers 200 because r1 exists
  // now.
  EXPECT_EQ(call("POST", "/v1/publisher/releases/r1/channel", R"({"channel":"beta"})").status, 200);
  // The history view answers with the same bytes as the release read, which holds both actions.
  HttpReply history = call("GET", "/v1/publisher/releases/r1/history");
  ASSERT_EQ(history.status, 200);
  EXPECT_EQ(history.body, call("GET", "/v1/publisher/releases/r1").body);
  EXPECT_EQ(history.Json().at("actions").as_array().size(), 2u);
}

// A document below a path is a member of the record at that path: the read
// of the item, or the view beside the document, shows what was written.
TEST_F(GatewayTest, ReadsSeeWhatTheWritesWrote) {
  // The desired state of a twin is part of the twin.
  EXPECT_EQ(call("PATCH", "/twins/v1/t1/desired", R"({"led":"on"})").status, 201);
  // The first PATCH of the desired document started it with 201; this second one merges into it
  // and answers 200.
  EXPECT_EQ(call("PATCH", "/twins/v1/t1/desired", R"({"fan":2})").status, 200);
  HttpReply twin = call("GET", "/twins/v1/t1");
  ASSERT_EQ(twin.status, 200) << twin.body;
  EXPECT_EQ(Member(twin.Json(), "id"), "t1");
  // The twin's desired member holds what both patches wrote.
  EXPECT_EQ(twin.Json().at("desired"), (boost::json::object{{"led", "on"}, {"fan", 2}}));

  // An account's status is part of the account, and a PUT of the account
  // keeps it unless its body gives a status itself.
  EXPECT_EQ(call("PUT", "/accounts/v1/a1", R"({"name":"ops"})").status, 201);
  // The first PUT of the status answers 201, and the second answers 200, since the status exists
  // by then.
  HttpReply status = call("PUT", "/accounts/v1/a1/status", R"({"status":"suspended"})");
  EXPECT_EQ(status.status, 201) << status.body;
  // The answer to a PUT of the status is the status document itself, not the whole account.
  EXPECT_EQ(status.body, R"({"status":"suspended"})");
  EXPECT_EQ(call("PUT", "/accounts/v1/a1/status", R"({"status":"active"})").status, 200);
  HttpReply account = call("GET", "/accounts/v1/a1");
  EXPECT_EQ(Member(account.Json(), "name"), "ops");
  // The account read shows the status document as its status member, with the latest value.
  EXPECT_EQ(account.Json().at("status"), (boost::json::object{{"status", "active"}}));
  // A PUT of the account without a status keeps the stored one.
  HttpReply renamed = call("PUT", "/accounts/v1/a1", R"({"name":"ops2"})");
  EXPECT_EQ(renamed.Json().at("status"), (boost::json::object{{"status", "active"}}));
  // A PUT of the account that gives a status replaces the stored one.
  HttpReply restated = call("PUT", "/accounts/v1/a1", R"({"name":"ops3","status":{"status":"closed"}})");
  EXPECT_EQ(restated.Json().at("status"), (boost::json::object{{"status", "closed"}}));

  // The billing profile is shown by the commerce overview beside it.
  EXPECT_EQ(call("PUT", "/v1/commerce/profile", R"({"billing_email":"b@example.com"})").status, 201);
  // The overview beside the profile shows the written profile as its profile member.
  HttpReply overview = call("GET", "/v1/commerce/overview");
  ASSERT_EQ(overview.status, 200);
  EXPECT_EQ(overview.Json().at("profile"), (boost::json::object{{"billing_email", "b@example.com"}}));

  // A view below a collection lists it.
  HttpReply profile = call("POST", "/v1/publisher/profiles", R"({"name":"me"})");
  ASSERT_EQ(profile.status, 201);
  // The view at .../profiles/me answers with an items listing of the profiles collection, and the
  // record made above is in it.
  auto mine = items(call("GET", "/v1/publisher/profiles/me"));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(Member(mine[0], "name"), "me");
}

TEST_F(GatewayTest, SingletonDocuments) {
  std::string path = "/identity/v1/accounts/acct-1/service-user-credential-policy";
  // The singleton document does not exist before its first write, so its read is 404 not_found.
  HttpReply before = call("GET", path);
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(before.ErrorCode(), "not_found");
  // The first PUT answers 201 and a later PUT answers 200; the read then shows the latest body.
  EXPECT_EQ(call("PUT", path, R"({"max_age_days":90})").status, 201);
  HttpReply again = call("PUT", path, R"({"max_age_days":30})");
  EXPECT_EQ(again.status, 200);
  HttpReply got = call("GET", path);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Json().at("max_age_days"), 30);
  // No id member is added to a singleton document.
  EXPECT_FALSE(got.Json().as_object().contains("id"));
  // PATCH starts a document that was never written, then merges into it.
  EXPECT_EQ(call("PATCH", "/twins/v1/t1/desired", R"({"led":"on"})").status, 201);
  // The first PATCH of the document, on the line above, started it with 201; this second one
  // merges and keeps led.
  HttpReply merged = call("PATCH", "/twins/v1/t1/desired", R"({"fan":2})");
  EXPECT_EQ(merged.status, 200);
  EXPECT_EQ(merged.Json().at("led"), "on");
  EXPECT_EQ(merged.Json().at("fan"), 2);
}

TEST_F(GatewayTest, AnItemPathThatHoldsItemsListsThem) {
  // Two items, k1 and k2, are stored below the item path b1.
  EXPECT_EQ(call("PUT", "/attributes/v1/things/t1/b1/k1", R"({"v":1})").status, 201);
  EXPECT_EQ(call("PUT", "/attributes/v1/things/t1/b1/k2", R"({"v":2})").status, 201);
  // Reading b1 lists the items below it in creation order, so k2 comes second.
  auto listed = items(call("GET", "/attributes/v1/things/t1/b1"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(Member(listed[1], "id"), "k2");
  // b2 holds nothing, so its read is 404, not an empty listing.
  EXPECT_EQ(call("GET", "/attributes/v1/things/t1/b2").status, 404);
  EXPECT_EQ(call("DELETE", "/attributes/v1/things/t1/b1/k1").status, 204);
}

TEST_F(GatewayTest, ErrorsHaveOneShape) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* code;
  };
  // Cases: an unknown path, and a known item path with an extra unknown segment, both give
  // unknown_route. A method the route lacks gives 405, and a missing item gives not_found. Bodies
  // that are not one JSON object give 400: invalid text, an array, a string, two objects or null.
  // A bad percent escape in the path also gives 400.
  const Case cases[] = {
      {"GET", "/nowhere/v1", "", 404, "unknown_route"},
      {"GET", "/organizations/v1/o1/nope", "", 404, "unknown_route"},
      {"PATCH", "/organizations/v1/o1", "{}", 405, "method_not_allowed"},
      {"GET", "/organizations/v1/nobody", "", 404, "not_found"},
      {"POST", "/organizations/v1", "{not json", 400, "bad_request"},
      {"POST", "/organizations/v1", "[1,2]", 400, "bad_request"},
      {"POST", "/organizations/v1", "\"text\"", 400, "bad_request"},
      {"PUT", "/organizations/v1/o1", "{} {}", 400, "bad_request"},
      {"PATCH", "/registry/v1/models/m1", "null", 400, "bad_request"},
      {"GET", "/organizations/v1/%zz", "", 400, "bad_request"},
  };
  for (const Case& c : cases) {
    HttpReply r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.ErrorCode(), c.code) << c.method << " " << c.target << ": " << r.body;
    boost::json::value v = r.Json();
    ASSERT_TRUE(v.is_object()) << r.body;
    // An error answer has exactly one member, "error", whose message is never empty.
    EXPECT_EQ(v.as_object().size(), 1u);
    EXPECT_FALSE(Member(v.at("error"), "message").empty()) << r.body;
  }
  HttpReply notAllowed = call("PATCH", "/organizations/v1/o1", "{}");
  // Allow lists the route's methods in alphabetical order, with HEAD and OPTIONS included.
  EXPECT_EQ(notAllowed.Header("Allow"), "DELETE, GET, HEAD, OPTIONS, PUT");
  // A failed request changes nothing.
  EXPECT_EQ(items(call("GET", "/organizations/v1")).size(), 0u);
}

// What the gateway stores, it gives back as it was written.
TEST_F(GatewayTest, NumbersComeBackAsWritten) {
  // The members test the text of numbers: an integer beyond 64 bits, 1.0, a value that underflows
  // a double, an uppercase exponent and -0. Each must come back exactly as it was written.
  const std::string numbers = R"("big":123456789012345678901234567890,"one":1.0,"tiny":1e-400,"e":1E+2,"neg":-0)";
  HttpReply c = call("POST", "/organizations/v1", "{\"id\":\"n1\"," + numbers + "}");
  ASSERT_EQ(c.status, 201) << c.body;
  // The whole run of members must appear as written, in the same order, so neither the numbers nor
  // their order are reformatted.
  EXPECT_NE(c.body.find(numbers), std::string::npos) << c.body;
  EXPECT_EQ(call("GET", "/organizations/v1/n1").body, c.body);
  // The listing keeps the same text as the item read.
  EXPECT_NE(call("GET", "/organizations/v1").body.find(numbers), std::string::npos);
  HttpReply put = call("PUT", "/organizations/v1/n1", R"({"a":{"x":2.0},"b":[1.10]})");
  EXPECT_NE(put.body.find(R"("a":{"x":2.0},"b":[1.10])"), std::string::npos) << put.body;
  // The first patch sets limit to 2^64+1 and ratio. The second removes ratio and adds gain, the
  // smallest subnormal double, so limit must now be followed directly by gain.
  HttpReply merged = call("PATCH", "/twins/v1/t1/desired", R"({"limit":18446744073709551617,"ratio":0.10})");
  merged = call("PATCH", "/twins/v1/t1/desired", R"({"ratio":null,"gain":5e-324})");
  EXPECT_NE(merged.body.find(R"("limit":18446744073709551617,"gain":5e-324)"), std::string::npos) << merged.body;
  std::string request = "/v1/entitlements/requests";
  std::string id = Member(call("POST", request, "{}").Json(), "id");
  // The input of an action keeps the text of its numbers too: 3.10 stays 3.10.
  HttpReply submitted = call("POST", request + "/" + id + "/submit", R"({"weight":3.10})");
  EXPECT_NE(submitted.body.find(R"("input":{"weight":3.10})"), std::string::npos) << submitted.body;
}

// Nothing is stored that the gateway could not give back as JSON, and a
// refusal leaves the records as they were.
TEST_F(GatewayTest, WhatCouldNotBeGivenBackIsRefused) {
  const std::string request = "/v1/entitlements/requests";
  const std::string id = Member(call("POST", request, R"({"sku":"a"})").Json(), "id");
  const std::string action = request + "/" + id + "/submit";
  // Builds an array depth levels deep with nothing inside, for example "[[]]" for depth 2.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    const char* message;  // a part of the error's message
  };
  // 1e400 is beyond the largest double and is refused, while 1e-400 was kept in
  // NumbersComeBackAsWritten. Bodies with the bytes \xff or \xe9 alone fail UTF-8. nested(256)
  // inside {"v":...} is 257 levels deep. The action input nested(254) plus its three levels in the
  // record is also 257. Escapes in the path are decoded before they are checked: %FF fails UTF-8,
  // and %2E and %2e%2E name . and ...
  const Case cases[] = {
      {"POST", request, R"({"v":1e400})", "beyond the range of a double"},
      {"POST", request, R"({"v":[-1e400]})", "beyond the range of a double"},
      {"PUT", "/organizations/v1/o1", R"({"v":1e400})", "beyond the range of a double"},
      {"PATCH", "/twins/v1/t1/desired", R"({"v":1e400})", "beyond the range of a double"},
      {"POST", action, R"({"v":1e400})", "beyond the range of a double"},
      {"POST", request, "{\"v\":\"\xff\"}", "not UTF-8"},
      {"POST", request, "{\"id\":\"caf\xe9\"}", "not UTF-8"},
      {"POST", request, "{\"v\":" + nested(256) + "}", "deeper than 256 levels"},
      // An action's input is kept three levels down in its record.
      {"POST", action, nested(254), "deeper than 256 levels"},
      {"PUT", "/organizations/v1/%FF", "{}", "not UTF-8"},
      {"GET", request + "/caf%E9", "", "not UTF-8"},
      {"PUT", "/organizations/v1/%2E", "{}", "names no record"},
      {"PUT", "/organizations/v1/%2e%2E", "{}", "names no record"},
      {"DELETE", "/organizations/v1/..", "", "names no record"},
      {"POST", request, R"({"id":".."})", "must not be . or .."},
  };
  for (const Case& c : cases) {
    HttpReply r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target << " " << c.body.substr(0, 40) << ": " << r.body;
    EXPECT_EQ(r.ErrorCode(), "bad_request") << r.body;
    EXPECT_NE(Member(r.Json().at("error"), "message").find(c.message), std::string::npos) << r.body;
  }
  // One level less is kept, and so is everything around it.
  EXPECT_EQ(call("POST", action, nested(253)).status, 200);
  HttpReply list = call("GET", request);
  ASSERT_EQ(list.status, 200);
  ASSERT_TRUE(list.Json().is_object()) << list.body.substr(0, 200);
  // Only the request made at the start exists: none of the refused creates made a record.
  EXPECT_EQ(items(list).size(), 1u);
  // The item still takes actions after the deep one.
  EXPECT_EQ(call("POST", action, R"({"after":true})").status, 200);
  // The refused PUT on o1 left the organizations collection empty, and its listing reads exactly
  // {"items":[]}.
  EXPECT_EQ(call("GET", "/organizations/v1").body, "{\"items\":[]}");
  // The refused PATCH did not start the desired document: this PATCH starts it, so it answers 201.
  EXPECT_EQ(call("PATCH", "/twins/v1/t1/desired", "{}").status, 201);  // it starts the document
}

TEST_F(GatewayTest, ABodyNeedsAJsonMediaType) {
  struct Case {
    const char* contentType;  // nullptr: none
    int status;
  };
  // The media type is matched without regard to case, and its parameters are ignored. Any type
  // with a +json suffix is accepted. application/jsonp, a bare +json, an empty header or no header
  // at all are refused with 415.
  const Case cases[] = {
      {"application/json", 201},
      {"application/json; charset=utf-8", 201},
      {"Application/JSON", 201},
      {"application/merge-patch+json", 201},
      {"application/vnd.acme.org+JSON ; v=1", 201},
      {"text/plain", 415},
      {"application/x-www-form-urlencoded", 415},
      {"application/jsonp", 415},
      {"+json", 415},
      {"", 415},
      {nullptr, 415},
  };
  const std::string body = R"({"name":"typed"})";
  for (const Case& c : cases) {
    // The request is built by hand so that the Content-Type header can be left out or sent exactly
    // as the case gives it.
    std::string head = "POST /organizations/v1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
                       "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (c.contentType) head += "Content-Type: " + std::string(c.contentType) + "\r\n";
    std::string raw = RawCall(gw_.port(), head + "\r\n" + body);
    // Only the status line is checked, so a refusal's body does not have to parse.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(c.status) + " "))
        << (c.contentType ? c.contentType : "(none)") << ": " << raw;
    if (c.status == 415) {
      EXPECT_NE(raw.find("\"unsupported_media_type\""), std::string::npos) << raw;
    }
  }
  // A request without a body needs no media type.
  std::string raw = RawCall(gw_.port(), "POST /organizations/v1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                            std::string(kToken) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  // With Content-Length 0 and no Content-Type header, the create still succeeds with 201.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 201 ")) << raw;
  // The credentials come first.
  HttpReply anonymous = Call(gw_.port(), "POST", "/organizations/v1", body, {}, "text/plain");
  EXPECT_EQ(anonymous.status, 401);
}

// OPTIONS tells the methods of a path, without credentials; Allow names
// HEAD wherever GET is allowed, and OPTIONS.
TEST_F(GatewayTest, OptionsAnswersWithTheMethods) {
  struct Case {
    const char* target;
    const char* allow;
  };
  const Case cases[] = {
      {"/organizations/v1", "GET, HEAD, OPTIONS, POST"},
      {"/organizations/v1/o1", "DELETE, GET, HEAD, OPTIONS, PUT"},
      {"/v1/entitlements/requests/r1/submit", "OPTIONS, POST"},
      {"/oauth2/token", "OPTIONS, POST"},
  };
  for (const Case& c : cases) {
    // The request carries no credentials, yet OPTIONS answers 204 with an empty body and the Allow
    // header.
    HttpReply r = call("OPTIONS", c.target, "", {});
    EXPECT_EQ(r.status, 204) << c.target << ": " << r.body;
    EXPECT_EQ(r.Header("Allow"), c.allow) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }
  // OPTIONS on a path no route has is 404 unknown_route, like any other method.
  HttpReply unknown = call("OPTIONS", "/nowhere/v1", "", {});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.ErrorCode(), "unknown_route");
  // A 405 names the allowed methods in Allow and again, in parentheses, in its error message.
  HttpReply wrong = call("PATCH", "/organizations/v1", "{}");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.Header("Allow"), "GET, HEAD, OPTIONS, POST");
  EXPECT_NE(Member(wrong.Json().at("error"), "message").find("(allowed: GET, HEAD, OPTIONS, POST)"),
            std::string::npos)
      << wrong.body;
  // HEAD is answered 200 wherever GET is allowed.
  EXPECT_EQ(call("HEAD", "/organizations/v1").status, 200);
}

// Every answer of the token endpoint is an OAuth 2.0 document, and it
// takes a form as large as any other body.
TEST(GatewayTokenEndpoint, AnswersInTheOAuthShapeAndTakesLargeForms) {
  Config config = TestConfig();
  // With trustAnySubject set, the token-exchange form below is expected to get 200 and an access
  // token.
  config.exchange.trustAnySubject = true;
  RunningGateway gw(config);
  const std::string form =
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&subject_token=s1"
      "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Ajwt&audience=aud";
  // The form carries an extra pad parameter of 1 << 20 = 1,048,576 bytes, which the endpoint must
  // still accept.
  HttpReply large = Call(gw.port(), "POST", "/oauth2/token", form + "&pad=" + std::string(1 << 20, 'p'), {},
                         "application/x-www-form-urlencoded");
  EXPECT_EQ(large.status, 200) << large.body.substr(0, 300);
  EXPECT_FALSE(Member(large.Json(), "access_token").empty()) << large.body.substr(0, 300);

  // A GET of the token endpoint is a 405 in the OAuth shape, an error and an error_description
  // rather than an error object, with Cache-Control: no-store.
  HttpReply get = Call(gw.port(), "GET", "/oauth2/token", "", {});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Allow"), "OPTIONS, POST");
  EXPECT_EQ(Member(get.Json(), "error"), "invalid_request") << get.body;
  EXPECT_NE(Member(get.Json(), "error_description").find("GET is not allowed"), std::string::npos) << get.body;
  EXPECT_EQ(get.Header("Cache-Control"), "no-store");

  // The pad alone is kMaxBodyBytes long, so with the form the body is over the limit: 413, again
  // in the OAuth shape.
  HttpReply tooLarge = Call(gw.port(), "POST", "/oauth2/token", form + "&pad=" + std::string(kMaxBodyBytes, 'p'), {},
                            "application/x-www-form-urlencoded");
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(Member(tooLarge.Json(), "error"), "invalid_request") << tooLarge.body;
}

// A refusal made before a request reaches its route (by the listener) is in
// the shape the path's client reads: OAuth 2.0 at the token endpoint.
TEST(GatewayRefusal, TheTokenEndpointGetsTheOAuthShape) {
  // Refusal builds the answer for a path directly, without a running gateway. Other paths get the
  // nested error object, while the token path gets the flat OAuth members.
  Answer rest = Refusal("/organizations/v1", Fault::kPayloadTooLarge, "too large");
  EXPECT_EQ(rest.status, 413);
  EXPECT_EQ(rest.body, R"({"error":{"code":"payload_too_large","message":"too large"}})");
  Answer token = Refusal(kTokenPath, Fault::kUnsupportedMedia, "gzip");
  EXPECT_EQ(token.status, 415);
  EXPECT_EQ(token.body, R"({"error":"invalid_request","error_description":"gzip"})");
  bool noStore = false;
  // Scans the answer's headers for Cache-Control: no-store.
  for (const auto& [k, v] : token.headers) noStore = noStore || (k == "Cache-Control" && v == "no-store");
  EXPECT_TRUE(noStore);
  struct Case {
    Fault fault;
    int status;
    const char* code;
  };
  // FaultStatus and FaultCode map each listener fault to its HTTP status and error code.
  for (const Case& c : {Case{Fault::kUriTooLong, 414, "uri_too_long"},
                        Case{Fault::kHeadersTooLarge, 431, "headers_too_large"},
                        Case{Fault::kNotImplemented, 501, "not_implemented"},
                        Case{Fault::kRequestTimeout, 408, "request_timeout"},
                        Case{Fault::kUnavailable, 503, "unavailable"}}) {
    EXPECT_EQ(FaultStatus(c.fault), c.status);
    EXPECT_EQ(FaultCode(c.fault), c.code);
  }
}

// An answer is JSON, so UTF-8, even when its message quotes bytes a client
// sent that are not.
TEST(GatewayRefusal, MessagesAreUTF8) {
  // Both messages hold bytes that are not UTF-8: \xff, an unfinished \xc3 and \xe9 alone. Each
  // body must still be valid UTF-8 and must contain U+FFFD, encoded as EF BF BD, in their place.
  for (const Answer& a : {Failure(Fault::kUnknownRoute, "no operation has the path /a\xff\xc3"),
                          Refusal(kTokenPath, Fault::kBadRequest, "bad \xe9")}) {
    EXPECT_TRUE(platform::IsValidUTF8(a.body)) << a.body;
    EXPECT_NE(a.body.find("\xef\xbf\xbd"), std::string::npos) << a.body;
  }
  RunningGateway gw;
  // The path holds a raw \xff, and the request has no credentials. It is answered 400, and the
  // whole raw reply is valid UTF-8.
  std::string raw = RawCall(gw.port(), "GET /nowhere/\xff HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 ")) << raw;  // a path segment that is not UTF-8
  EXPECT_TRUE(platform::IsValidUTF8(raw)) << raw;
  // An Idempotency-Key with a byte that is not UTF-8 is still honoured: the first request is a
  // 201, and reusing the key with another body is a 409 whose body is valid UTF-8.
  std::string key = "k\xff";
  HttpReply reused = Call(gw.port(), "POST", "/v1/rollouts", "{}", {{"Authorization", std::string("Bearer ") + kToken},
                                                                 {"Idempotency-Key", key}});
  EXPECT_EQ(reused.status, 201);
  reused = Call(gw.port(), "POST", "/v1/rollouts", R"({"other":1})",
                {{"Authorization", std::string("Bearer ") + kToken}, {"Idempotency-Key", key}});
  EXPECT_EQ(reused.status, 409);
  EXPECT_TRUE(platform::IsValidUTF8(reused.body)) << reused.body;
}

// ---------------------------------------------------------------------------
// Idempotency keys (the marketplace's operations with a body)

httplib::Headers withKey(const std::string& key, const std::string& token = kToken) {
  // Sends a bearer token, kToken unless another one is given, together with the Idempotency-Key.
  return {{"Authorization", "Bearer " + token}, {"Idempotency-Key", key}};
}

TEST(GatewayIdempotency, TheSameKeyAndBodyGetTheFirstAnswer) {
  Config config = TestConfig();
  // A second token is added so that a second caller can use the same key.
  config.keys.tokens.push_back("tok-other");
  RunningGateway gw(config);
  HttpReply first = Call(gw.port(), "POST", "/v1/entitlements/requests", R"({"sku":"a"})", withKey("k-1"));
  ASSERT_EQ(first.status, 201) << first.body;
  HttpReply second = Call(gw.port(), "POST", "/v1/entitlements/requests", R"({"sku":"a"})", withKey("k-1"));
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(second.Header("Location"), first.Header("Location"));
  // Only the replayed answer carries Idempotent-Replayed: true; the first answer has no such
  // header.
  EXPECT_EQ(second.Header("Idempotent-Replayed"), "true");
  EXPECT_EQ(first.Header("Idempotent-Replayed"), "");
  // The replay made no second record.
  EXPECT_EQ(items(Call(gw.port(), "GET", "/v1/entitlements/requests")).size(), 1u);

  // The same key with another body, or on another operation: 409.
  HttpReply other = Call(gw.port(), "POST", "/v1/entitlements/requests", R"({"sku":"b"})", withKey("k-1"));
  // Reusing the key with another body is a 409 conflict.
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.ErrorCode(), "conflict");
  HttpReply elsewhere = Call(gw.port(), "POST", "/v1/rollouts", R"({"sku":"a"})", withKey("k-1"));
  // Reusing the key on another operation is a 409 as well, even though that operation never saw
  // the key.
  EXPECT_EQ(elsewhere.status, 409);
  // Keys belong to their caller.
  HttpReply theirs =
      Call(gw.port(), "POST", "/v1/entitlements/requests", R"({"sku":"a"})", withKey("k-1", "tok-other"));
  // The other caller's k-1 is a new key: it makes a new record, so its body differs from the first
  // answer.
  EXPECT_EQ(theirs.status, 201);
  EXPECT_NE(theirs.body, first.body);
  // Without a key every request is its own.
  Call(gw.port(), "POST", "/v1/entitlements/requests", R"({"sku":"a"})");
  Call(gw.port(), "POST", "/v1/entitlements/requests", R"({"sku":"a"})");
  // Four records in all: the first create, the other caller's, and the two made without a key.
  EXPECT_EQ(items(Call(gw.port(), "GET", "/v1/entitlements/requests")).size(), 4u);
  // A refused request is refused again (its key keeps nothing: see
  // ARefusedRequestLeavesItsKeyFree).
  HttpReply bad = Call(gw.port(), "POST", "/v1/entitlements/requests", "{bad", withKey("k-2"));
  // The refused request and its retry get identical answers, since neither one is kept under k-2.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Call(gw.port(), "POST", "/v1/entitlements/requests", "{bad", withKey("k-2")).body, bad.body);
  HttpReply long_ = Call(gw.port(), "POST", "/v1/entitlements/requests", "{}", withKey(std::string(256, 'k')));
  // A key of 256 characters is refused with 400.
  EXPECT_EQ(long_.status, 400);
}

// A refused request (4xx) keeps nothing under its key: the corrected
// request makes the record, and its retry gets that answer again.
TEST(GatewayIdempotency, ARefusedRequestLeavesItsKeyFree) {
  RunningGateway gw;
  struct Case {
    std::string body;
    std::string contentType;
    int status;
  };
  // Three refusals under the same key: malformed JSON, a number beyond the range of a double, and
  // a media type that is not JSON.
  const Case refused[] = {
      {"{bad", "application/json", 400},
      {R"({"v":1e400})", "application/json", 400},
      {R"({"sku":"a"})", "text/plain", 415},
  };
  for (const Case& c : refused) {
    httplib::Headers h = withKey("k-fix");
    HttpReply r = Call(gw.port(), "POST", "/v1/entitlements/requests", c.body, h, c.contentType);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
  }
  HttpReply fixed = Call(gw.port(), "POST", "/v1/entitlements/requests", R"({"sku":"a"})", withKey("k-fix"));
  // The corrected body gets 201, so none of the three refusals took the key.
  EXPECT_EQ(fixed.status, 201) << fixed.body;
  HttpReply again = Call(gw.port(), "POST", "/v1/entitlements/requests", R"({"sku":"a"})", withKey("k-fix"));
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, fixed.body);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "true");
  // Only the corrected request made a record.
  EXPECT_EQ(items(Call(gw.port(), "GET", "/v1/entitlements/requests")).size(), 1u);
  // The key of a request refused with 409 (the id it names is taken) is free
  // as well. (No keyed request answers 404 now: actions create their item.)
  std::string taken = R"({"id":")" + Member(fixed.Json(), "id") + R"("})";
  // The body names the id of the record made above, so the create is a 409; the same key then
  // makes r2 with 201.
  EXPECT_EQ(Call(gw.port(), "POST", "/v1/entitlements/requests", taken, withKey("k-409")).status, 409);
  EXPECT_EQ(Call(gw.port(), "POST", "/v1/entitlements/requests", R"({"id":"r2"})", withKey("k-409")).status, 201);
}

TEST(GatewayIdempotency, OnlyTheMarketplaceHonoursKeys) {
  RunningGateway gw;
  // Outside the marketplace, the same key and body still make a second record: two organizations
  // and two models.
  Call(gw.port(), "POST", "/organizations/v1", R"({"n":1})", withKey("k-1"));
  Call(gw.port(), "POST", "/organizations/v1", R"({"n":1})", withKey("k-1"));
  EXPECT_EQ(items(Call(gw.port(), "GET", "/organizations/v1")).size(), 2u);
  Call(gw.port(), "POST", "/registry/v1/models", R"({"n":1})", withKey("k-1"));
  Call(gw.port(), "POST", "/registry/v1/models", R"({"n":1})", withKey("k-1"));
  EXPECT_EQ(items(Call(gw.port(), "GET", "/registry/v1/models")).size(), 2u);
}

TEST(GatewayIdempotency, ConcurrentRequestsWithOneKeyMakeOneRecord) {
  RunningGateway gw;
  constexpr int kClients = 16;
  std::vector<HttpReply> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // Sixteen threads post the same key and body at once. Each writes only to its own slot of
    // replies, and the slots are read only after every join.
    threads.emplace_back([&, i] {
      replies[i] = Call(gw.port(), "POST", "/v1/rollouts", R"({"wave":1})", withKey("same-key"));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 201);
    // Every client gets 201 and the same body, and the collection holds one record.
    EXPECT_EQ(r.body, replies[0].body);
  }
  EXPECT_EQ(items(Call(gw.port(), "GET", "/v1/rollouts")).size(), 1u);
}

// ---------------------------------------------------------------------------
// Load and persistence

// Many clients at once, each creating records and reading them back (a
// connection per request, so that no client's request can meet a
// connection the server is closing); then the data file is opened again by
// a new gateway. Nothing may be lost or mixed up.
TEST(GatewayLoad, ManyClientsLoseNothingAcrossARestart) {
  // 50 clients with 200 requests each, 100 creates and 100 reads, so 5000 records are expected
  // after the restart.
  constexpr int kClients = 50;
  constexpr int kRequests = 200;  // per client: half creates, half reads
  TempDir dir;
  std::string data = dir.file("load.db");
  // Failures are counted atomically. note keeps the message of the first one only, since
  // failures++ == 0 is true only for the first caller, and the mutex guards that string.
  std::atomic<int> failures{0};
  std::mutex mu;
  std::string firstFailure;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    if (failures++ == 0) firstFailure = what;
  };
  // The timing covers the whole load, including the start and stop of the first gateway.
  auto started = std::chrono::steady_clock::now();
  {
    // The block's end destroys this gateway before a second one opens the same data file.
    RunningGateway gw(TestConfig(), data);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        httplib::Client cli("127.0.0.1", gw.port());
        cli.set_keep_alive(false);
        httplib::Headers auth = Bearer();
        for (int n = 0; n < kRequests / 2; ++n) {
          std::string body = "{\"client\":" + std::to_string(c) + ",\"n\":" + std::to_string(n) + "}";
          auto made = cli.Post("/organizations/v1", auth, body, "application/json");
          // A failed create is noted and its read is skipped.
          if (!made || made->status != 201) {
            note(made ? "create answered " + std::to_string(made->status)
                      : "create failed: " + httplib::to_string(made.error()));
            continue;
          }
          auto loc = made->get_header_value("Location");
          auto read = cli.Get(loc, auth);
          // The read at Location must answer 200 with the same bytes as the create did.
          if (!read || read->status != 200 || read->body != made->body) {
            note(read ? "read answered " + std::to_string(read->status)
                      : "read failed: " + httplib::to_string(read.error()));
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  // The rate is kClients * kRequests / took: 10,000 requests in 2.0 s record 5000. It goes into
  // the test's report as a property and is not asserted.
  RecordProperty("requests_per_second", std::to_string(static_cast<int>(kClients * kRequests / took)));

  RunningGateway again(TestConfig(), data);
  HttpReply list = Call(again.port(), "GET", "/organizations/v1");
  auto all = items(list);
  // 50 * 200 / 2 = 5000 items must be listed after the restart.
  ASSERT_EQ(all.size(), static_cast<size_t>(kClients * kRequests / 2));
  std::set<std::pair<int64_t, int64_t>> seen;
  std::set<std::string> ids;
  std::map<int64_t, int64_t> lastOfClient;
  // Each (client, n) pair must appear once and each id must be unique, so no record was lost,
  // duplicated or mixed up.
  for (const auto& item : all) {
    int64_t c = item.at("client").as_int64(), n = item.at("n").as_int64();
    EXPECT_TRUE(seen.insert({c, n}).second) << c << "/" << n;
    ids.insert(Member(item, "id"));
    // Creation order: each client's records appear in the order it made them.
    auto it = lastOfClient.find(c);
    if (it != lastOfClient.end()) {
      // Within one client, n rises strictly along the listing.
      EXPECT_LT(it->second, n);
    }
    lastOfClient[c] = n;
  }
  EXPECT_EQ(ids.size(), all.size());
}

TEST(GatewayPersistence, RecordsKeysAndTokensSurviveARestart) {
  TempDir dir;
  std::string data = dir.file("gw.db");
  Config config = TestConfig();
  // trustAnySubject is set as in GatewayTokenEndpoint, so the exchange below can issue a token.
  config.exchange.trustAnySubject = true;
  std::string id, firstAnswer, issued;
  {
    RunningGateway gw(config, data);
    HttpReply c = Call(gw.port(), "POST", "/organizations/v1", R"({"name":"kept"})");
    id = Member(c.Json(), "id");
    // The answer under the key is kept, to compare with the replay after the restart.
    firstAnswer = Call(gw.port(), "POST", "/v1/rollouts", R"({"wave":1})", withKey("k-restart")).body;
    HttpReply t = Call(gw.port(), "POST", "/oauth2/token",
                       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&subject_token=s1"
                       "&subject_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Ajwt&audience=aud",
                       {}, "application/x-www-form-urlencoded");
    issued = Member(t.Json(), "access_token");
    ASSERT_FALSE(issued.empty()) << t.body;
  }
  // A new gateway on the same file has to know the record, the key's answer and the issued token.
  RunningGateway gw(config, data);
  HttpReply got = Call(gw.port(), "GET", "/organizations/v1/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(Member(got.Json(), "name"), "kept");
  HttpReply replay = Call(gw.port(), "POST", "/v1/rollouts", R"({"wave":1})", withKey("k-restart"));
  // The key is answered with the first answer's bytes and marked as a replay.
  EXPECT_EQ(replay.body, firstAnswer);
  EXPECT_EQ(replay.Header("Idempotent-Replayed"), "true");
  // The token issued by the first gateway still authorizes requests on the second.
  EXPECT_EQ(Call(gw.port(), "GET", "/organizations/v1", "", Bearer(issued)).status, 200);
}

TEST(GatewayPersistence, WithoutADataFileTheStateIsGone) {
  std::string id;
  {
    // RunningGateway with no arguments keeps no data file, so the second gateway starts empty and
    // the id reads 404.
    RunningGateway gw;
    id = Member(Call(gw.port(), "POST", "/organizations/v1", "{}").Json(), "id");
  }
  RunningGateway gw;
  EXPECT_EQ(Call(gw.port(), "GET", "/organizations/v1/" + id).status, 404);
}

// A gateway serves the routes it is given: one table built once serves
// gateways of their own stores (the fuzz targets make one per input).
TEST(GatewayRoutesGiven, AGatewayServesTheTableItIsGiven) {
  // Two operations, a GET and a PUT, share the path template /keys/v1/{key}.
  const ops::Op get{"get", "GET", "/keys/v1/{key}", false, "Get"};
  const ops::Op put{"put", "PUT", "/keys/v1/{key}", true, "Put"};
  // The table is built once and shared by both gateways of the loop.
  const RouteTable table = RouteTable::FromOperations(
      {Operation{Service{}, "keys", get, nullptr, nullptr}, Operation{Service{}, "keys", put, nullptr, nullptr}});
  Request put1;
  put1.method = "PUT";
  put1.target = "/keys/v1/k1";
  put1.headers = {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}};
  put1.body = R"({"v":1})";
  // The read copies the PUT request, credentials included, then changes its method and clears its
  // body.
  Request get1 = put1;
  get1.method = "GET";
  get1.body.clear();
  for (int i = 0; i < 2; ++i) {
    // Each pass opens a new store and builds a Gateway over it with the same table; Handle answers
    // a Request directly, without HTTP.
    auto store = Store::Open("");
    ASSERT_TRUE(store);
    Gateway gw(TestConfig(), std::move(*store), table);
    // The gateway's routes are exactly the table's two routes.
    EXPECT_EQ(gw.routes().routes().size(), 2u);
    // The key is not found before the PUT in either pass, so the second store does not see the
    // first pass's write.
    EXPECT_EQ(gw.Handle(get1).status, 404);  // each store starts empty
    EXPECT_EQ(gw.Handle(put1).status, 201);
    EXPECT_EQ(gw.Handle(get1).status, 200);
    Request other = get1;
    other.target = "/organizations/v1";
    // /organizations/v1 is not in the given table, so the gateway answers 404 unknown_route: only
    // the given routes are served.
    EXPECT_EQ(gw.Handle(other).status, 404);
    EXPECT_NE(gw.Handle(other).body.find("unknown_route"), std::string::npos);
  }
}

}  // namespace
}  // namespace zelk::gateway
