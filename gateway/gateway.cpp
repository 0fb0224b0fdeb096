#include "gateway/gateway.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cli/extension/signedclient/signedclient.h"
#include "cli/internal/platform/text.h"
#include "gateway/control.h"
#include "gateway/openapi.h"
#include "gateway/rest.h"

namespace zelk::gateway {

namespace {

// The Allow header of a path served with methods: HEAD wherever GET is,
// and OPTIONS everywhere, in alphabetical order.
std::string allowOf(std::vector<std::string> methods) {
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end()) methods.emplace_back("HEAD");
  methods.emplace_back("OPTIONS");
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// 405 with Allow, in the shape the path's clients read.
Answer notAllowed(const Request& r, const std::string& allow) {
  std::string_view rawPath = r.RawPath();
  Answer a = Refusal(rawPath, Fault::kMethodNotAllowed,
                     r.method + " is not allowed on " + std::string(rawPath) + " (allowed: " + allow + ")");
  a.headers.emplace_back("Allow", allow);
  return a;
}

// OPTIONS: the methods of the path, no body.
Answer options(const std::string& allow) {
  Answer a;
  a.status = 204;
  a.headers.emplace_back("Allow", allow);
  return a;
}

// What makes a path's decoded segments unusable as names: a byte sequence
// that is not UTF-8, or a dot segment (a Location made of it would resolve
// elsewhere). "" when there is none.
std::string badSegment(const std::vector<std::string>& segments) {
  for (const std::string& s : segments) {
    if (!platform::IsValidUTF8(s)) return "a path segment is not UTF-8 once its percent-escapes are resolved";
    if (s == "." || s == "..") return "a path segment is " + s + ", which names no record";
  }
  return "";
}

// application/json or any type with the +json suffix, parameters allowed,
// letter case ignored.
bool jsonMediaType(const std::string* contentType) {
  if (!contentType) return false;
  std::string_view t = platform::TrimSpace(std::string_view(*contentType).substr(0, contentType->find(';')));
  size_t slash = t.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::string_view subtype = t.substr(slash + 1);
  if (EqualFold(t, "application/json")) return true;
  return subtype.size() > 5 && EqualFold(subtype.substr(subtype.size() - 5), "+json") &&
         subtype.find_first_of(" \t/") == std::string_view::npos;
}

}  // namespace

Gateway::Gateway(Config config, std::unique_ptr<Store> store)
    : Gateway(std::move(config), std::move(store), RouteTable::FromCatalog()) {}

Gateway::Gateway(Config config, std::unique_ptr<Store> store, RouteTable routes)
    : config_(std::move(config)),
      store_(std::move(store)),
      routes_(std::move(routes)),
      auth_(config_.keys, routes_, config_.clock, config_.scopes) {
  if (!config_.clock) throw std::invalid_argument("the gateway's configuration has no clock");
  adoptEarlierDocuments();
}

void Gateway::adoptEarlierDocuments() {
  try {
    Transaction tx(*store_);
    std::vector<std::pair<std::string, std::string>> earlier;  // path, document
    tx.ForEachDocumentRecord(
        [&](std::string_view path, std::string_view doc) { earlier.emplace_back(path, doc); });
    if (earlier.empty()) return;
    auto stamps = Document::Parse(R"({"created_at":null,"updated_at":null})");
    for (const auto& [path, doc] : earlier) {
      // Written as a PUT, or as a PATCH where the path has no PUT.
      std::string method = "PUT";
      RouteMatch m = routes_.Find(method, path);
      if (m.kind == RouteMatch::Kind::kMethodNotAllowed) m = routes_.Find(method = "PATCH", path);
      auto given = Document::Parse(doc);
      if (m.kind != RouteMatch::Kind::kFound || m.route->shape != Shape::kSingleton || !given) continue;
      // The document as it was read: what the client wrote, without the
      // times the gateway added to it then.
      const std::string body = MergePatch(*given, *stamps).Take();
      if (Serve(routes_, *m.route, m.segments, method, body, tx, config_.clock()).status < 300) tx.Remove(path, "");
    }
    tx.Commit();
  } catch (const StoreError&) {
    // Left as they are: a later start moves them.
  }
}

Answer Gateway::Handle(const Request& r) {
  try {
    return route(r);
  } catch (const StoreError& e) {
    return Refusal(r.RawPath(), Fault::kInternal, std::string("the gateway's storage failed: ") + e.what());
  }
}

platform::Result<SeedCount> Gateway::Seed(SeedRecords records) {
  auto count = StoreSeed(records, *store_);
  if (!count) return count;
  std::lock_guard<std::mutex> lock(seedMu_);
  for (SeedRecord& r : records) seed_.push_back(std::move(r));
  return count;
}

const std::string& Gateway::OpenApi() {
  std::call_once(openApiOnce_, [this] { openApi_ = OpenApiDocument(routes_, config_.scopes); });
  return openApi_;
}

Answer Gateway::route(const Request& r) {
  std::string_view rawPath = r.RawPath();
  if (IsControlPath(rawPath)) {
    auto reseed = [this](Transaction& tx) {
      std::lock_guard<std::mutex> lock(seedMu_);
      PlantSeed(seed_, tx);
    };
    return ServeControl(r,
                        ControlContext{auth_, *store_, [this]() -> const std::string& { return OpenApi(); }, reseed});
  }
  if (rawPath == kTokenPath) {
    const std::string allow = allowOf({"POST"});
    if (r.method == "OPTIONS") return options(allow);
    if (r.method != "POST") return notAllowed(r, allow);
    Transaction tx(*store_);
    Answer a = ExchangeToken(r, config_.exchange, tx, config_.clock());
    if (a.status < 500) tx.Commit();
    return a;
  }

  std::string method = r.method == "HEAD" ? "GET" : r.method;
  RouteMatch m = routes_.Find(method, rawPath);
  if (m.kind != RouteMatch::Kind::kBadPath) {
    if (std::string bad = badSegment(m.segments); !bad.empty()) return Failure(Fault::kBadRequest, bad);
  }
  switch (m.kind) {
    case RouteMatch::Kind::kBadPath:
      return Failure(Fault::kBadRequest, "the path is malformed (a bad percent-escape, or no leading /)");
    case RouteMatch::Kind::kUnknownRoute:
      return Failure(Fault::kUnknownRoute, "no operation has the path " + std::string(rawPath));
    case RouteMatch::Kind::kMethodNotAllowed:
      // OPTIONS needs no credentials: it tells only the methods, which are
      // public (the operation tables).
      if (r.method == "OPTIONS") return options(allowOf(m.allowed));
      return notAllowed(r, allowOf(m.allowed));
    case RouteMatch::Kind::kFound:
      break;
  }
  const Route& route = *m.route;

  // One transaction from the credentials' check to the answer kept for an
  // idempotency key; when the storage fails midway, nothing is kept. A read
  // (GET, HEAD) has a connection of its own and waits for no write.
  bool read = method == "GET";
  Transaction tx(*store_, read ? Transaction::Mode::kRead : Transaction::Mode::kWrite);
  Answer a = serve(r, route, m, tx);
  if (a.status < 500) tx.Commit();
  return a;
}

Answer Gateway::serve(const Request& r, const Route& route, const RouteMatch& m, Transaction& tx) {
  std::string_view rawPath = r.RawPath();
  std::string method = r.method == "HEAD" ? "GET" : r.method;
  AuthOutcome who = auth_.Check(r, route, tx);
  if (!who.ok) {
    Answer a = Failure(who.fault, who.reason);
    if (who.fault == Fault::kUnauthorized) a.headers.emplace_back("WWW-Authenticate", Challenge(route));
    return a;
  }

  if (!r.body.empty() && !jsonMediaType(r.Header("Content-Type"))) {
    return Failure(Fault::kUnsupportedMedia,
                   "a request body must be JSON sent as Content-Type: application/json (or a +json type)");
  }

  int64_t now = config_.clock();
  const std::string* key = route.idempotent ? r.Header("Idempotency-Key") : nullptr;
  if (!key || platform::IsBlank(*key)) return Serve(routes_, route, m.segments, method, r.body, tx, now);

  if (key->size() > kMaxIdempotencyKey) {
    return Failure(Fault::kBadRequest,
                   "the Idempotency-Key is longer than " + std::to_string(kMaxIdempotencyKey) + " characters");
  }
  auto hashed =
      signedclient::sha256Hex(r.method + "\n" + std::string(rawPath) + "\n" + std::string(r.RawQuery()) + "\n" + r.body);
  if (!hashed) return Failure(Fault::kInternal, hashed.error().message);
  const std::string& fingerprint = *hashed;
  if (auto kept = tx.FindAnswer(who.principal, *key)) {
    if (kept->fingerprint != fingerprint) {
      return Failure(Fault::kConflict, "the Idempotency-Key " + *key + " was used with another request");
    }
    Answer a;
    a.status = kept->status;
    a.body = kept->body;
    if (!a.body.empty()) a.headers.emplace_back("Content-Type", "application/json");
    if (!kept->location.empty()) a.headers.emplace_back("Location", kept->location);
    a.headers.emplace_back("Idempotent-Replayed", "true");
    return a;
  }
  // Only an answer that did something is kept: a refused request (4xx)
  // leaves its key free for the corrected one.
  Answer a = Serve(routes_, route, m.segments, method, r.body, tx, now);
  if (a.status < 400) {
    StoredAnswer kept;
    kept.fingerprint = fingerprint;
    kept.status = a.status;
    kept.body = a.body;
    for (const auto& [k, v] : a.headers) {
      if (k == "Location") kept.location = v;
    }
    tx.SaveAnswer(who.principal, *key, kept, now);
  }
  return a;
}

}  // namespace zelk::gateway
