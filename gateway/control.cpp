/*
 * Answers the gateway's own paths: health, reset and the OpenAPI description. ServeControl sorts a
 * path into the read paths (health, openapi) or reset, and any other path gets unknown_route. It
 * then answers OPTIONS with the allowed methods, turns a wrong method into 405 through
 * MethodNotAllowed, and dispatches. Reset checks credentials inside the same store transaction it
 * empties.
 */
#include "gateway/control.h"

namespace zelk::gateway {

namespace {

bool isRead(std::string_view method) { return method == "GET" || method == "HEAD"; }

Answer health() {
  Answer a = JsonAnswer(200, R"({"status":"ok"})");
  a.headers.emplace_back("Cache-Control", "no-store");
  return a;
}

Answer reset(const Request& r, const ControlContext& gateway) {
  Transaction tx(gateway.store);
  AuthOutcome who = gateway.auth.CheckAny(r, tx);
  if (!who.ok) {
    Answer a = Failure(who.fault, who.reason);
    // Only an unauthorized fault carries the challenge; other failures from CheckAny go out
    // without it.
    if (who.fault == Fault::kUnauthorized) a.headers.emplace_back("WWW-Authenticate", ChallengeAny());
    return a;
  }
  // Emptying and reseeding share tx, so the commit shows the store already reseeded; an empty
  // reseed leaves it empty.
  tx.Reset();
  if (gateway.reseed) gateway.reseed(tx);
  tx.Commit();
  Answer a;
  a.status = 204;
  return a;
}

}  // namespace

// Any path under the prefix counts, even an unknown one, so ServeControl must answer those with
// 404 itself.
bool IsControlPath(std::string_view rawPath) { return rawPath == kOpenApiPath || rawPath.starts_with(kControlPrefix); }

Answer MethodNotAllowed(std::string_view method, std::string_view path, std::string_view allowed) {
  Answer a = Failure(Fault::kMethodNotAllowed, std::string(method) + " is not allowed on " + std::string(path) +
                                                   " (allowed: " + std::string(allowed) + ")");
  a.headers.emplace_back("Allow", std::string(allowed));
  return a;
}

Answer ServeControl(const Request& r, const ControlContext& gateway) {
  std::string_view path = r.RawPath();
  bool read = path == kHealthPath || path == kOpenApiPath;
  if (!read && path != kResetPath) {
    return Failure(Fault::kUnknownRoute, "no operation has the path " + std::string(path));
  }
  // As on the operations' paths: HEAD wherever GET is, and OPTIONS.
  std::string_view allow = read ? "GET, HEAD, OPTIONS" : "OPTIONS, POST";
  if (r.method == "OPTIONS") {
    Answer a;
    a.status = 204;
    a.headers.emplace_back("Allow", std::string(allow));
    return a;
  }
  // GET on reset: read is false, isRead true, so 405. DELETE on reset: both false but not POST, so
  // 405. POST on health: read true, isRead false, so 405.
  if (read != isRead(r.method) || (!read && r.method != "POST")) return MethodNotAllowed(r.method, path, allow);
  if (path == kHealthPath) return health();
  if (path == kOpenApiPath) return JsonAnswer(200, gateway.openapi());
  return reset(r, gateway);
}

}  // namespace zelk::gateway
