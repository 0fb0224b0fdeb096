// The OpenAPI 3.1 description of everything the gateway serves, made from
// the same tables as its routes: one path per template (its placeholders
// as path parameters), one operation per route with the answers its shape
// gives (rest.h), the error shape, the credentials each service accepts
// (auth.h), the token endpoint, and the gateway's own paths (control.h).
//
// Served at GET /openapi.json and printed by zelk-gateway --openapi. The
// bytes depend only on the tables, the build's version and the scope
// services (ZELK_TARNEL_SCOPE, ZELK_PELLOMIRE_SCOPE as the gateway read
// them at start): the same program in the same environment prints the same
// document.
//
// Operation ids are the zelk command's words, joined by dots
// ("identity.users.create"); tags are the command groups.
#pragma once

#include <string>

#include "gateway/auth.h"
#include "gateway/routes.h"

namespace zelk::gateway {

// The document, as indented JSON with a final line feed.
std::string OpenApiDocument(const RouteTable& routes, const ScopeServices& scopes);

}  // namespace zelk::gateway
