#include "gateway/gateway.h"

#include "cli/extension/signedclient/signedclient.h"
#include "cli/internal/platform/text.h"
#include "gateway/rest.h"

namespace zelk::gateway {

namespace {

std::string joinMethods(const std::vector<std::string>& methods) {
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

Gateway::Gateway(Config config, std::unique_ptr<Store> store)
    : config_(std::move(config)),
      store_(std::move(store)),
      routes_(RouteTable::FromCatalog()),
      auth_(config_.keys, routes_, config_.clock) {}

Answer Gateway::Handle(const Request& r) {
  try {
    return route(r);
  } catch (const StoreError& e) {
    return Failure(Fault::kInternal, std::string("the gateway's storage failed: ") + e.what());
  }
}

Answer Gateway::route(const Request& r) {
  std::string_view rawPath = r.RawPath();
  if (rawPath == kTokenPath) {
    if (r.method != "POST") {
      Answer a = Failure(Fault::kMethodNotAllowed, r.method + " is not allowed on " + std::string(kTokenPath) +
                                                       " (allowed: POST)");
      a.headers.emplace_back("Allow", "POST");
      return a;
    }
    Transaction tx(*store_);
    Answer a = ExchangeToken(r, config_.exchange, tx, config_.clock());
    if (a.status < 500) tx.Commit();
    return a;
  }

  std::string method = r.method == "HEAD" ? "GET" : r.method;
  RouteMatch m = routes_.Find(method, rawPath);
  switch (m.kind) {
    case RouteMatch::Kind::kBadPath:
      return Failure(Fault::kBadRequest, "the path is malformed (a bad percent-escape, or no leading /)");
    case RouteMatch::Kind::kUnknownRoute:
      return Failure(Fault::kUnknownRoute, "no operation has the path " + std::string(rawPath));
    case RouteMatch::Kind::kMethodNotAllowed: {
      Answer a = Failure(Fault::kMethodNotAllowed, r.method + " is not allowed on " + std::string(rawPath) +
                                                       " (allowed: " + joinMethods(m.allowed) + ")");
      a.headers.emplace_back("Allow", joinMethods(m.allowed));
      return a;
    }
    case RouteMatch::Kind::kFound:
      break;
  }
  const Route& route = *m.route;

  // One transaction from the credentials' check to the answer kept for an
  // idempotency key; when the storage fails midway, nothing is kept.
  Transaction tx(*store_);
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

  int64_t now = config_.clock();
  const std::string* key = route.idempotent ? r.Header("Idempotency-Key") : nullptr;
  if (!key || platform::IsBlank(*key)) return Serve(route, m.segments, method, r.body, tx, now);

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
  Answer a = Serve(route, m.segments, method, r.body, tx, now);
  if (a.status < 500) {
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
