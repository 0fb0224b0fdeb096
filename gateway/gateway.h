// The gateway itself, apart from the listener: answers one request at a
// time (from any number of threads) with the routes of the operation
// tables, the services' authentication, the marketplace's idempotency keys
// and the records in the store.
//
// Order of the checks: the gateway's own paths (control.h) and the token
// endpoint; then the route (404 unknown_route; 400 for a malformed path, or
// a segment that is not UTF-8 or is . or .. once its escapes are resolved;
// OPTIONS 204 with Allow,
// without credentials; 405 method_not_allowed with Allow, which names HEAD
// wherever GET is, and OPTIONS); then authentication (401, 403); then the
// body's media type (415 unless a body is sent as application/json or a
// +json type); then a repeated idempotency key (the first answer again, or
// 409 for another request); then the records. Only answers below 400 are
// kept for idempotency keys. GET and HEAD are served in a read
// transaction, everything else in a write transaction (store.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "gateway/auth.h"
#include "gateway/message.h"
#include "gateway/routes.h"
#include "gateway/seed.h"
#include "gateway/store.h"
#include "gateway/token.h"

namespace zelk::gateway {

struct Config {
  Keys keys;
  ExchangePolicy exchange;
  Clock clock;          // required: the gateway's time (SystemClock in the program)
  ScopeServices scopes;  // empty: every signing client's default service
};

// Longest Idempotency-Key accepted.
inline constexpr size_t kMaxIdempotencyKey = 255;

class Gateway {
 public:
  // The routes of every operation of the catalogue. A config without a
  // clock is refused (std::invalid_argument).
  Gateway(Config config, std::unique_ptr<Store> store);
  // These routes (a table built once and served by many gateways).
  Gateway(Config config, std::unique_ptr<Store> store, RouteTable routes);

  Answer Handle(const Request& r);

  const RouteTable& routes() const { return routes_; }
  Store& store() { return *store_; }
  // The OpenAPI description of what it serves (openapi.h), made on first use.
  const std::string& OpenApi();
  // Makes the seed's records that do not exist yet (seed.h), now and again
  // after every reset of the state (control.h). The error is one line.
  platform::Result<SeedCount> Seed(SeedRecords records);

 private:
  Answer route(const Request& r);
  // A data file written before documents were members of their record
  // keeps each as a record of its own, under its path and the id "": each
  // is moved into its record as a PUT of it would, so reads find it again.
  void adoptEarlierDocuments();
  Answer serve(const Request& r, const Route& route, const RouteMatch& m, Transaction& tx);

  Config config_;
  std::unique_ptr<Store> store_;
  RouteTable routes_;
  Authenticator auth_;
  std::once_flag openApiOnce_;
  std::string openApi_;
  std::mutex seedMu_;  // taken inside a write transaction, never around one
  SeedRecords seed_;
};

}  // namespace zelk::gateway
