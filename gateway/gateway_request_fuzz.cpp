// Fuzz target: requests through Gateway::Handle, the gateway behind its
// listener: its own paths (health, reset, its OpenAPI description), the
// token endpoint, routing over every operation's path, the path's names,
// OPTIONS, authentication (bearer tokens, tokens the endpoint issued,
// ZELK-HMAC-SHA256), media types, idempotency keys and what each route
// shape does with the records, on a fresh in-memory store for each input
// and a clock of the target's own.
//
// Input: byte 0 holds the options, the rest up to eight requests separated
// by NUL bytes, each as fuzz/gateway.h writes one.
//   bits 0-1  the credentials of a request without an Authorization line:
//             none, the configured token, a signature made by zelk's client
//             (a bearer token where the route takes no signature), the
//             token the endpoint issued last
//   bits 2-3  how far the clock moves after each request: 0, 1, 300 or
//             3600 seconds (issued tokens live 3600)
//   bit 4     a body without a Content-Type line is sent as application/json
// An Authorization line may name credentials instead of holding them:
// "@token", "@issued" (as above) and "@sign" (made last, over the request
// as sent; on the gateway's own paths, as the device platform signs);
// "@subject" in a body stands for the trusted subject token.
//
// Properties, beyond the shape of each answer (fuzz/gateway.h):
// - the route chosen is the most literal of those that match;
// - a 405's Allow is what OPTIONS answers, and each method it names is
//   routed there;
// - GET and HEAD answer alike (a 405 names the method refused, with the
//   same Allow), and a read changes nothing;
// - a refused request (4xx) changes nothing: the record at its path reads
//   the same, and the request sent again is answered the same;
// - a write that succeeds is read back: the record at its Location (or
//   path) is what the answer held, a GET there meeting the record's own
//   route (never a literal path of another's), and a create is in its
//   collection's listing; what DELETE removed is gone;
// - an answer kept for an Idempotency-Key comes back for the same request;
// - the health and the OpenAPI description are read by anyone (the
//   description once per run: it is large); after a reset, nothing written
//   is read;
// - every record given back is in the gateway's one written form;
// - no secret (the token, the access key's secret, the trusted subject
//   token, a token the endpoint issued) is ever in an answer, but the
//   issued token in the answer that issued it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/text.h"
#include "fuzz/check.h"
#include "fuzz/gateway.h"
#include "gateway/control.h"
#include "gateway/document.h"
#include "gateway/gateway.h"
#include "gateway/routes.h"
#include "gateway/store.h"

namespace {

using namespace zelk::gateway;
using namespace zelk::gateway::fuzzing;

constexpr size_t kMaxRequests = 8;
constexpr int64_t kSteps[] = {0, 1, 300, 3600};
// A token the endpoint never issued, for "@issued" before it issued one.
constexpr char kNeverIssued[] = "zgw_0000000000000000000000000000000000000000000000000000000000000000";

struct Session {
  int64_t now = kStart;
  std::unique_ptr<Gateway> gw;
  std::vector<std::string> issued;   // tokens the endpoint issued, in order
  std::vector<std::string> written;  // paths where a write was read back
  bool subjectSent = false;          // a target or body held the subject token
  std::string input;                 // the whole input, for secrets typed in
};

// The method a route is looked up with (HEAD is served as GET).
std::string_view routed(std::string_view method) { return method == "HEAD" ? "GET" : method; }

// Every answer the session gets: its shape, and no secret in it.
Answer handle(Session& s, const Request& r) {
  Answer a = s.gw->Handle(r);
  Trace(r, a);
  CheckAnswer(r, a);
  std::string shown = a.body;
  for (const auto& [k, v] : a.headers) shown += "\n" + k + ": " + v;
  for (const char* secret : {kToken, kSecret}) {
    if (!Shows(s.input, secret)) FUZZ_CHECK(!Shows(shown, secret), "an answer shows a configured secret");
  }
  if (!s.subjectSent && !Shows(s.input, kSubject)) {
    FUZZ_CHECK(!Shows(shown, kSubject), "an answer shows the trusted subject token");
  }
  for (const std::string& t : s.issued) FUZZ_CHECK(!Shows(shown, t), "an answer shows an issued token");
  if (r.RawPath() == kTokenPath && a.status == 200) {
    auto v = zelk::platform::ParseJson(a.body);
    const auto* token = JsonMember(*v, "access_token");
    FUZZ_CHECK(token && token->is_string(), "a token answer without its token");
    s.issued.emplace_back(token->as_string());
  }
  return a;
}

// A read of a path with the configured token.
Answer read(Session& s, std::string_view target, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.target = std::string(target);
  r.headers = {{"Host", "127.0.0.1:8080"}, {"Authorization", std::string("Bearer ") + kToken}};
  return handle(s, r);
}

bool same(const Answer& a, const Answer& b) { return a.status == b.status && a.body == b.body; }

// The route that serves method at path, or nullptr.
const Route* routeOf(const Session& s, std::string_view method, std::string_view path) {
  RouteMatch m = s.gw->routes().Find(routed(method), path);
  return m.kind == RouteMatch::Kind::kFound ? m.route : nullptr;
}

// Of the routes that match the path with the method, the one chosen is the
// most literal: at the first segment where another differs from it, its
// own is the literal one.
void checkRouteChoice(const Session& s, std::string_view method, std::string_view path) {
  RouteMatch m = s.gw->routes().Find(routed(method), path);
  if (m.kind != RouteMatch::Kind::kFound) return;
  for (const Route& other : s.gw->routes().routes()) {
    if (&other == m.route || other.method != m.route->method || other.segments.size() != m.segments.size()) continue;
    bool match = true;
    for (size_t i = 0; i < m.segments.size() && match; ++i) match = other.segments[i].Matches(m.segments[i]);
    if (!match) continue;
    for (size_t i = 0; i < m.segments.size(); ++i) {
      if (other.segments[i].param == m.route->segments[i].param) continue;
      FUZZ_CHECK(!m.route->segments[i].param, "a route was chosen over a more literal one");
      break;
    }
  }
}

// Puts the credentials a request names (want: "@token", "@issued",
// "@sign"; anything else is left as it is) in its Authorization header.
void credentials(Session& s, Request& r, std::string_view want) {
  auto bearer = [](std::string_view t) { return "Bearer " + std::string(t); };
  if (want == "@token") {
    SetHeader(r, "Authorization", bearer(kToken));
  } else if (want == "@issued") {
    SetHeader(r, "Authorization", bearer(s.issued.empty() ? kNeverIssued : s.issued.back()));
  } else if (want == "@sign") {
    const Route* route = routeOf(s, r.method, r.RawPath());
    if (IsControlPath(r.RawPath())) {
      // Any service's signature is taken there.
      if (!Sign(r, zelk::pellomire::client::kSettings, s.now)) SetHeader(r, "Authorization", "");
    } else if (!route || !route->signing) {
      SetHeader(r, "Authorization", bearer(kToken));
    } else if (!Sign(r, *route->signing, s.now)) {
      SetHeader(r, "Authorization", "");
    }
  }
}

// The request a piece of the input describes, with its credentials; *want
// is what they were named by.
Request build(Session& s, std::string_view text, uint8_t options, std::string* want) {
  Request r = ParseRequest(text);
  for (size_t at; (at = r.body.find("@subject")) != std::string::npos;) r.body.replace(at, 8, kSubject);
  if (Shows(r.body, kSubject) || Shows(r.target, kSubject)) s.subjectSent = true;
  if ((options & 16) && !r.body.empty() && !r.Header("Content-Type")) {
    r.headers.emplace_back("Content-Type", "application/json");
  }
  static const char* const kDefaults[] = {"", "@token", "@sign", "@issued"};
  const std::string* given = r.Header("Authorization");
  *want = given ? *given : kDefaults[options & 3];
  credentials(s, r, *want);
  return r;
}

bool isRead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The properties every path has, the gateway's own included: a 405's
// Allow is what OPTIONS answers; GET and HEAD answer alike; a refusal
// (4xx) sent again is answered the same.
void checkAnyPath(Session& s, const Request& r, std::string_view want, const Answer& a) {
  if (a.status == 405) {
    Request options = r;
    options.method = "OPTIONS";
    Answer o = handle(s, options);
    FUZZ_CHECK(o.status == 204 && AnswerHeader(o, "Allow") && *AnswerHeader(o, "Allow") == *AnswerHeader(a, "Allow"),
               "OPTIONS does not answer the Allow of a 405");
  }
  if (isRead(r.method)) {
    // The other read of the two answers alike, and nothing changed.
    Request other = r;
    other.method = r.method == "GET" ? "HEAD" : "GET";
    credentials(s, other, want);
    const Answer b = handle(s, other);
    if (a.status == 405) {
      FUZZ_CHECK(b.status == 405 && *AnswerHeader(a, "Allow") == *AnswerHeader(b, "Allow"),
                 "GET and HEAD are allowed differently");
    } else {
      FUZZ_CHECK(same(b, a), "GET and HEAD answer differently, or a read changed something");
    }
  }
  if (a.status >= 400) FUZZ_CHECK(same(handle(s, r), a), "a refused request sent again is answered otherwise");
}

// The gateway's own paths: health answers whoever asks; a reset leaves
// nothing that was written.
void checkControl(Session& s, const Request& r, const Answer& a) {
  const std::string_view path = r.RawPath();
  if (isRead(r.method) && (path == kHealthPath || path == kOpenApiPath)) {
    FUZZ_CHECK(a.status == 200, "the health or the description of the gateway is not read by anyone");
    if (path == kHealthPath) FUZZ_CHECK(a.body == R"({"status":"ok"})", "the health is not ok");
  }
  if (path == kResetPath && a.status == 204) {
    for (const std::string& at : s.written) FUZZ_CHECK(read(s, at).status == 404, "a record survived a reset");
    s.written.clear();
  }
}

// The properties of one request and its answer a, given what the path read
// before it (before: nullopt when the path has no GET or the request is no
// write).
void checkRequest(Session& s, const Request& r, std::string_view want, const Answer& a,
                  const std::optional<Answer>& before) {
  const std::string_view path = r.RawPath();
  if (path == kTokenPath) return;
  checkAnyPath(s, r, want, a);
  if (IsControlPath(path)) {
    checkControl(s, r, a);
    return;
  }
  checkRouteChoice(s, r.method, path);
  if (a.status == 405) {
    for (const std::string& method : ListItems(*AnswerHeader(a, "Allow"))) {
      if (method != "OPTIONS") FUZZ_CHECK(routeOf(s, method, path), "Allow names a method that is not routed");
    }
  }

  if (a.status >= 400) {
    if (before) FUZZ_CHECK(same(read(s, path), *before), "a refused request changed the record at its path");
    return;
  }
  if (r.method == "OPTIONS" || isRead(r.method)) return;

  const Route* route = routeOf(s, r.method, path);
  FUZZ_CHECK(route, "a write succeeded without a route");
  // An Idempotency-Key: the same request gets the same answer again.
  const std::string* key = r.Header("Idempotency-Key");
  if (route->idempotent && key && !zelk::platform::IsBlank(*key)) {
    Answer again = handle(s, r);
    const std::string* replayed = AnswerHeader(again, "Idempotent-Replayed");
    FUZZ_CHECK(same(again, a) && replayed && *replayed == "true", "a kept answer did not come back for its key");
    const std::string* l1 = AnswerHeader(a, "Location");
    const std::string* l2 = AnswerHeader(again, "Location");
    FUZZ_CHECK((!l1 && !l2) || (l1 && l2 && *l1 == *l2), "a kept answer came back with another Location");
  }

  if (a.status == 204) {
    // DELETE: what was there is gone (an item path that also holds items
    // then lists those).
    Answer after = read(s, path);
    const Route* get = routeOf(s, "GET", path);
    FUZZ_CHECK(after.status == 404 || (get && get->listsBelow && after.status == 200),
               "a deleted record is still read");
    return;
  }
  // A record (or document) that was written: in the one written form, and
  // read back as written.
  auto doc = Document::Parse(a.body);
  FUZZ_CHECK(doc && doc->text() == a.body && doc->IsObject(), "a record not in the gateway's written form");
  std::string at;
  if (const std::string* location = AnswerHeader(a, "Location")) {
    at = *location;
  } else if (route->shape == Shape::kAction) {
    at = std::string(path.substr(0, path.rfind('/')));
  } else {
    at = std::string(path);
  }
  // A GET there meets the record's own route (an item, or the document's),
  // never another route that reads the same path as a literal word.
  const Route* get = routeOf(s, "GET", at);
  if (get) {
    FUZZ_CHECK(get->shape == Shape::kItem || get->shape == Shape::kSingleton,
               "a record was written where a GET meets another route");
    Answer back = read(s, at);
    FUZZ_CHECK(back.status == 200 && back.body == a.body, "a written record does not read back as written");
    s.written.push_back(at);
  }
  if (route->shape == Shape::kCollection && a.status == 201) {
    const Route* list = routeOf(s, "GET", path);
    if (list && list->shape == Shape::kCollection) {
      FUZZ_CHECK(read(s, path).body.find(a.body) != std::string::npos, "a created record is not in its listing");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  Session s;
  s.input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto store = Store::Open("");
  FUZZ_CHECK(store.ok(), "no in-memory store");
  static const RouteTable* routes = new RouteTable(RouteTable::FromCatalog());
  s.gw = std::make_unique<Gateway>(FuzzConfig([&s] { return s.now; }), std::move(*store), *routes);

  std::string_view rest = s.input;
  for (size_t n = 0; n < kMaxRequests && !rest.empty(); ++n) {
    const size_t nul = rest.find('\0');
    const std::string_view text = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    std::string want;
    Request r = build(s, text, options, &want);
    // The OpenAPI description is made afresh by each gateway and is large:
    // read and checked by the first input that asks for it, skipped after.
    static bool describedOnce = false;
    if (isRead(r.method) && r.RawPath() == kOpenApiPath) {
      if (describedOnce) continue;
      describedOnce = true;
    }

    std::optional<Answer> before;
    if (!isRead(r.method) && r.method != "OPTIONS" && r.RawPath() != kTokenPath &&
        routeOf(s, "GET", r.RawPath())) {
      before = read(s, r.RawPath());
    }
    Answer a = handle(s, r);
    checkRequest(s, r, want, a, before);
    s.now += kSteps[(options >> 2) & 3];
  }
  return 0;
}
