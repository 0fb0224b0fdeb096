// The gateway's own paths, beside the operations' routes, under a prefix
// that no operation has (routes_test checks it) and at /openapi.json:
//
//   GET, HEAD /_gateway/health  200 {"status": "ok"}, without credentials:
//                               what a script polls until the gateway is ready
//   POST /_gateway/reset        204, with any credential a service accepts
//                               (Authenticator::CheckAny): every record and
//                               every answer kept for an idempotency key is
//                               gone, and the seed's records (--seed) are
//                               made again, in the same transaction; tokens
//                               the token endpoint issued stay valid until
//                               they expire
//   GET, HEAD /openapi.json     200, the OpenAPI description (openapi.h),
//                               without credentials
//
// OPTIONS is 204 with Allow, another method 405 with Allow (which names
// HEAD wherever GET is, and OPTIONS); another path under the prefix is 404
// unknown_route.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "gateway/auth.h"
#include "gateway/message.h"
#include "gateway/store.h"

namespace zelk::gateway {

inline constexpr std::string_view kControlPrefix = "/_gateway/";
inline constexpr std::string_view kHealthPath = "/_gateway/health";
inline constexpr std::string_view kResetPath = "/_gateway/reset";
inline constexpr std::string_view kOpenApiPath = "/openapi.json";

// Whether rawPath is one of the gateway's own paths (or under its prefix).
bool IsControlPath(std::string_view rawPath);

// What the control paths use of the gateway.
struct ControlContext {
  const Authenticator& auth;
  Store& store;
  std::function<const std::string&()> openapi;  // the document, made on first use
  std::function<void(Transaction&)> reseed;     // makes the seed's records again after a reset
};

// Answers a request to a control path.
Answer ServeControl(const Request& r, const ControlContext& gateway);

// 405 method_not_allowed for a method on path, with Allow.
Answer MethodNotAllowed(std::string_view method, std::string_view path, std::string_view allowed);

}  // namespace zelk::gateway
