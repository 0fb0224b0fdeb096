/*
 * Builds the OpenAPI 3.1 description of the gateway as indented JSON text. OpenApiDocument walks
 * the route table to pick the first route for each group and verb, and to find the distinct signed
 * services. It then walks the catalog's operations, turning each matched route into an operation
 * object through answersOf, responsesOf and their helpers, gathered into path items by template.
 * The fixed paths and the components, whose security schemes depend on the signers found, are
 * added afterwards. write emits the tree with members in insertion order, so the insertion order
 * throughout is the order of the output.
 */
#include "gateway/openapi.h"

#include <boost/json/value.hpp>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "cli/extension/ops/table.h"
#include "cli/internal/platform/json_writer.h"
#include "cli/internal/version/version.h"
#include "gateway/auth.h"
#include "gateway/catalog.h"
#include "gateway/control.h"
#include "gateway/gateway.h"
#include "gateway/message.h"
#include "gateway/token.h"

namespace zelk::gateway {

namespace {

namespace json = boost::json;

// A JSON Reference into this document's components: ref("schemas", "Record") gives {"$ref":
// "#/components/schemas/Record"}. Every kind and name passed to it in this file has its entry
// built in components().
json::object ref(std::string_view kind, std::string_view name) {
  return json::object{{"$ref", "#/components/" + std::string(kind) + "/" + std::string(name)}};
}

// A content map with the one media type application/json. For PATCH, requestBodyOf adds a second
// media type beside it.
json::object jsonContent(json::value schema) {
  return json::object{{"application/json", json::object{{"schema", std::move(schema)}}}};
}

// ---------------------------------------------------------------------------
// What each shape answers (rest.h), per method.

enum class Body { kNone, kRecord, kRecordOrList, kRecords, kDocument, kRecordOrNothing, kRecordListOrNothing };

// One successful answer of an operation; responsesOf turns each into a response keyed by its
// status.
struct Outcome {
  int status;
  Body body;
  bool location;  // a Location header names what was created
  std::string_view description;
};

// Filled by aggregate initialization in answersOf, so the members are given in this order and the
// two flags are false when left out.
struct ShapeAnswers {
  std::string_view summary;  // what the method does there
  std::vector<Outcome> outcomes;
  bool notFound = false;  // answers 404 not_found
  bool conflict = false;  // answers 409 conflict
};

// Chooses by shape, then by method. An item's methods other than GET, PUT, PATCH and DELETE fall
// to the create case, and a singleton's methods other than GET, PUT and PATCH fall to the removal.
// The success statuses are only 200, 201 and 204, so they never collide with the error statuses
// responsesOf adds. Example: GET on an item that listsBelow gives one 200 whose body is a Record
// or Records, plus the 404 flag.
ShapeAnswers answersOf(const Route& route) {
  std::string_view m = route.method;
  switch (route.shape) {
    case Shape::kCollection:
      if (m == "GET")
        return {"Lists the records below the path, in creation order.", {{200, Body::kRecords, false, "The records."}}};
      // The fourth member sets conflict, because creating a record whose id exists answers 409;
      // notFound stays false.
      return {"Creates a record from the body: its member \"id\" names it, else the gateway makes an id.",
              {{201, Body::kRecord, true, "Created."}},
              false,
              true};
    case Shape::kItem:
      if (m == "GET") {
        if (route.listsBelow) {
          return {"Reads the record; when no record has the name, lists the records below the path instead.",
                  {{200, Body::kRecordOrList, false, "The record, or the records below the path."}},
                  true};
        }
        return {"Reads the record.", {{200, Body::kRecord, false, "The record."}}, true};
      }
      // PUT replaces or creates, so it flags neither 404 nor 409.
      if (m == "PUT") {
        return {"Replaces the record with the body, or creates it under that name.",
                {{200, Body::kRecord, false, "Replaced."}, {201, Body::kRecord, true, "Created."}}};
      }
      if (m == "PATCH")
        return {"Merges the body into the record (RFC 7396).", {{200, Body::kRecord, false, "Merged."}}, true};
      if (m == "DELETE") return {"Removes the record.", {{204, Body::kNone, false, "Removed."}}, true};
      return {"Creates the record under that name.", {{201, Body::kRecord, true, "Created."}}, false, true};
    // The action creates an item that is missing, so neither 404 nor 409 is flagged.
    case Shape::kAction:
      return {"Records the action on the item, with the body as its input, in the item's member \"actions\"; "
              "an item that does not exist yet is created by it.",
              {{200, Body::kRecord, false, "The item with the action recorded."},
               {201, Body::kRecord, true, "The item, created with the action recorded."}}};
    case Shape::kSingleton:
      if (m == "GET") {
        return {"Reads the document: the member of this word of the record of the path above.",
                {{200, Body::kDocument, false, "The document."}},
                true};
      }
      if (m == "PUT") {
        return {"Replaces the document (the member of this word of the record of the path above, which it creates "
                "when absent), or starts it.",
                {{200, Body::kDocument, false, "Replaced."}, {201, Body::kDocument, true, "Started."}}};
      }
      if (m == "PATCH") {
        return {"Merges the body into the document (RFC 7396; the member of this word of the record of the path "
                "above, which it creates when absent), starting from an empty one.",
                {{200, Body::kDocument, false, "Merged."}, {201, Body::kDocument, true, "Started."}}};
      }
      return {"Removes the document from the record of the path above.", {{204, Body::kNone, false, "Removed."}},
              true};
    case Shape::kView:
      // A view either lists the collection above, or shows one record whose body may also be {}
      // (the Nothing schema), and also a list when the route listsBelow.
      if (route.stateListed) {
        return {"Lists the records of the collection above the path, in creation order.",
                {{200, Body::kRecords, false, "The records."}}};
      }
      return {"Shows the record of the path above, with what its actions and documents wrote; {} when nothing is "
              "kept there yet.",
              {{200, route.listsBelow ? Body::kRecordListOrNothing : Body::kRecordOrNothing, false,
                "The record, or {}."}}};
  }
  // Reached only for a shape value outside the enumeration: no summary and no outcomes, so the
  // operation gets only the error responses.
  return {};
}

// kNone gives null, which never reaches the document because responsesOf adds content only for
// outcomes with a body.
json::value bodySchema(Body b) {
  switch (b) {
    case Body::kRecord:
      return ref("schemas", "Record");
    case Body::kRecords:
      return ref("schemas", "Records");
    case Body::kDocument:
      return ref("schemas", "Document");
    case Body::kRecordOrList:
      return json::object{{"anyOf", json::array{ref("schemas", "Record"), ref("schemas", "Records")}}};
    case Body::kRecordOrNothing:
      return json::object{{"anyOf", json::array{ref("schemas", "Record"), ref("schemas", "Nothing")}}};
    case Body::kRecordListOrNothing:
      return json::object{
          {"anyOf", json::array{ref("schemas", "Record"), ref("schemas", "Records"), ref("schemas", "Nothing")}}};
    case Body::kNone:
      break;
  }
  return nullptr;
}

// A signed service of the document: its authentication and its signing
// client's settings.
struct Signer {
  Service service;
  // Points into a route of the table, and is never null here: OpenApiDocument adds a signer only
  // for a route whose signing is set.
  const signedclient::Settings* signing;
};

// ---------------------------------------------------------------------------
// The parts of one operation.

std::string operationId(const Route& r) {
  // Each space of the group becomes a dot and the verb is appended, so group "market listing" with
  // verb "get" gives "market.listing.get".
  std::string id;
  for (char c : r.group) id += c == ' ' ? '.' : c;
  return id + "." + r.verb;
}

// The key of a template: its segments with the placeholders' names left
// out. Templates with the same key are one path of the document.
std::string keyOf(const Route& r) {
  // A placeholder segment adds its text, "{}" and its suffix, but not its name. Templates that
  // differ only in placeholder names therefore share a key, and OpenApiDocument files them under
  // one path.
  std::string key;
  for (const Segment& s : r.segments) key += "/" + s.text + (s.param ? "{}" + s.suffix : "");
  return key;
}

// OpenAPI reads the entries as alternatives. The service's signature scheme comes first when it
// has one; bearer is listed on every route.
json::array securityOf(const Route& r) {
  json::array alternatives;
  if (!r.service.signatureScheme.empty()) {
    alternatives.push_back(json::object{{r.service.signatureScheme, json::array{}}});
  }
  alternatives.push_back(json::object{{"bearer", json::array{}}});
  return alternatives;
}

json::object requestBodyOf(const Route& r) {
  bool action = r.shape == Shape::kAction;
  // For PATCH the schema goes into two media types, so jsonContent gets a copy here and the schema
  // is used again below.
  json::value schema = ref("schemas", action ? "ActionInput" : "Body");
  json::object content = jsonContent(schema);
  if (r.method == "PATCH") content["application/merge-patch+json"] = json::object{{"schema", schema}};
  // required is false because an empty body is accepted: it stands for {} for records, and records
  // no input for actions.
  return json::object{{"description", action ? "The action's input, any JSON value; an empty body records none."
                                             : "A JSON object; an empty body stands for {}."},
                      {"required", false},
                      {"content", std::move(content)}};
}

// Headers are set per outcome: Location only where the outcome creates something,
// Idempotent-Replayed on every outcome of an idempotent route. Every operation gets 400, 401 and
// default. 403 appears only where the route signs, 404 when the shape flags it, and 409 for a
// flagged conflict or any idempotent route, since a reused key answers 409.
json::object responsesOf(const Route& r, const ShapeAnswers& answers) {
  json::object responses;
  for (const Outcome& o : answers.outcomes) {
    json::object res{{"description", o.description}};
    json::object headers;
    if (o.location) headers["Location"] = ref("headers", "Location");
    if (r.idempotent) headers["Idempotent-Replayed"] = ref("headers", "IdempotentReplayed");
    if (!headers.empty()) res["headers"] = std::move(headers);
    if (o.body != Body::kNone) res["content"] = jsonContent(bodySchema(o.body));
    // Keyed by the status as text, such as "201", since OpenAPI response keys are strings.
    responses[std::to_string(o.status)] = std::move(res);
  }
  responses["400"] = ref("responses", "BadRequest");
  responses["401"] = ref("responses", "Unauthorized");
  if (r.signing) responses["403"] = ref("responses", "Forbidden");
  if (answers.notFound) responses["404"] = ref("responses", "NotFound");
  if (answers.conflict || r.idempotent) responses["409"] = ref("responses", "Conflict");
  responses["default"] = ref("responses", "Error");
  return responses;
}

// The description starts with the zelk command in backticks, then the shape's name and summary.
// Path parameters are not added here but on the path item by OpenApiDocument. This adds only the
// Idempotency-Key header for idempotent routes, and a request body only when the catalog's op
// takes one.
json::object operationOf(const Route& r, const ops::Op& op) {
  ShapeAnswers answers = answersOf(r);
  std::string command = "zelk " + r.group + " " + r.verb;
  json::object o{
      {"tags", json::array{json::string(r.group)}},
      {"summary", op.help},
      {"description", "`" + command + "`. " + std::string(ShapeName(r.shape)) + ": " + std::string(answers.summary)},
      {"operationId", operationId(r)},
      {"security", securityOf(r)},
  };
  if (r.idempotent) o["parameters"] = json::array{ref("parameters", "IdempotencyKey")};
  if (op.body) o["requestBody"] = requestBodyOf(r);
  o["responses"] = responsesOf(r, answers);
  return o;
}

// ops::ForEachId calls back with each placeholder name in the template, and each becomes a
// required, non-empty string parameter. A template without placeholders yields an empty array,
// which OpenApiDocument removes.
json::array pathParameters(std::string_view path) {
  json::array params;
  ops::ForEachId(path, [&](std::string_view name) {
    params.push_back(json::object{
        {"name", name},
        {"in", "path"},
        {"required", true},
        {"description", "The " + std::string(name) + ": one path segment, a \"/\" in it escaped as %2F."},
        {"schema", json::object{{"type", "string"}, {"minLength", 1}}},
    });
  });
  return params;
}

// ---------------------------------------------------------------------------
// The paths that are not operations of the tables.

json::object tokenPath() {
  json::object ok{
      {"description", "The access token, which every service then accepts as a bearer token until it expires."},
      {"headers", json::object{{"Cache-Control", ref("headers", "NoStore")}}},
      {"content", jsonContent(ref("schemas", "TokenAnswer"))},
  };
  json::object oauthError{
      {"description", "Refused, as an OAuth 2.0 error."},
      {"content", jsonContent(ref("schemas", "OAuthError"))},
  };
  // An empty security array marks the operation as needing no credentials. The 400 and default
  // responses share one OAuth error object, copied into both.
  json::object post{
      {"tags", json::array{"token exchange"}},
      {"summary", "Exchange a subject token for an access token (RFC 8693)"},
      {"description",
       "The OAuth 2.0 token exchange. The subject tokens exchanged are those the gateway was told to trust "
       "(--trust-subject-token, --trust-subject-token-file, ZELK_GATEWAY_TRUSTED_SUBJECT_TOKENS), or any with "
       "--trust-any-subject; the audience is any non-blank one unless --audience names them. Refusals are OAuth 2.0 "
       "error documents, not the services' error shape."},
      {"operationId", "oauth2.token"},
      {"security", json::array{}},
      {"requestBody",
       json::object{{"required", true},
                    {"content", json::object{{"application/x-www-form-urlencoded",
                                              json::object{{"schema", ref("schemas", "TokenRequest")}}}}}}},
      {"responses", json::object{{"200", std::move(ok)}, {"400", oauthError}, {"default", oauthError}}},
  };
  return json::object{{"post", std::move(post)}};
}

json::object healthPath() {
  // GET and HEAD are built alike: HEAD has no content and its own operationId, since operationIds
  // must differ across an OpenAPI document.
  auto read = [](bool head) {
    json::object ok{{"description", head ? "Ready; no body." : "Ready."}};
    if (!head) ok["content"] = jsonContent(ref("schemas", "Health"));
    return json::object{
        {"tags", json::array{"gateway"}},
        {"summary", head ? "Whether the gateway is ready, without a body" : "Whether the gateway is ready"},
        {"description", "Needs no credentials: what a script polls until the gateway answers."},
        {"operationId", head ? "gateway.health.head" : "gateway.health"},
        {"security", json::array{}},
        {"responses",
         json::object{
             {"200", std::move(ok)}, {"400", ref("responses", "BadRequest")}, {"default", ref("responses", "Error")}}},
    };
  };
  return json::object{{"get", read(false)}, {"head", read(true)}};
}

// Bearer comes first, then each signer's scheme in the order OpenApiDocument sorted the signers;
// any one of them is enough.
json::object resetPath(std::span<const Signer> signers) {
  json::array security{json::object{{"bearer", json::array{}}}};
  for (const Signer& s : signers) security.push_back(json::object{{s.service.signatureScheme, json::array{}}});
  json::object post{
      {"tags", json::array{"gateway"}},
      {"summary", "Empty the gateway's state"},
      {"description",
       "Removes every record and every answer kept for an idempotency key, as at a fresh start. Tokens that "
       "the token endpoint issued stay valid until they expire. Takes any credential that one of the services "
       "accepts."},
      {"operationId", "gateway.reset"},
      {"security", std::move(security)},
      {"responses", json::object{{"204", json::object{{"description", "Emptied."}}},
                                 {"401", ref("responses", "Unauthorized")},
                                 {"403", ref("responses", "Forbidden")},
                                 {"default", ref("responses", "Error")}}},
  };
  return json::object{{"post", std::move(post)}};
}

json::object openApiPath() {
  json::object get{
      {"tags", json::array{"gateway"}},
      {"summary", "This description of the gateway"},
      {"description", "The OpenAPI 3.1 document that zelk-gateway --openapi prints. Needs no credentials."},
      {"operationId", "gateway.openapi"},
      {"security", json::array{}},
      {"responses", json::object{{"200", json::object{{"description", "The document."},
                                                      {"content", jsonContent(json::object{{"type", "object"}})}}},
                                 {"400", ref("responses", "BadRequest")},
                                 {"default", ref("responses", "Error")}}},
  };
  return json::object{{"get", std::move(get)}};
}

// ---------------------------------------------------------------------------
// Components.

json::object signatureScheme(std::string_view serviceWord, const signedclient::Settings& s) {
  // Declared as an apiKey carried in the Authorization header, with the format the gateway checks
  // written out in the description. serviceWord names the service in that text, and ScopeService
  // supplies the service name written into the credential scope, as read from the settings when
  // the document is built.
  std::string service = Authenticator::ScopeService(s);
  std::string text =
      "ZELK-HMAC-SHA256: the request signed with an access key given to the gateway (--access-key, "
      "--access-key-file, ZELK_GATEWAY_ACCESS_KEYS), as zelk signs it for a service user. The Authorization header "
      "reads\n\n"
      "    ZELK-HMAC-SHA256 Credential=<access key id>/<YYYYMMDD>/<region>/" +
      service + "/zelk4_request, SignedHeaders=" + std::string(signedclient::kSignedHeaders) +
      ", Signature=<64 lower-case hex digits>\n\n"
      "and the request carries X-Zelk-Date (YYYYMMDDTHHMMSSZ, UTC, within 5 minutes of the gateway's clock; its "
      "date is the scope's) and X-Zelk-Content-Sha256 (the lower-case hex SHA-256 of the body). The " +
      std::string(serviceWord) + " signs as the service " + service + " (" + std::string(s.ScopeEnv) +
      " as the gateway found it at start, else " + std::string(s.DefaultService) +
      "); any region. The signature is the lower-case hex HMAC-SHA256 of the canonical request (method, the "
      "decoded path, the query's &-separated pieces sorted, the lines host:, x-zelk-content-sha256: and "
      "x-zelk-date: with their values, an empty line, the signed header names and the body's digest, joined by "
      "line feeds) under the key derived by HMAC-SHA256 from \"ZELK4\" followed by the secret, over the date, "
      "the region, the service and zelk4_request in turn. The host is the Host header, or the authority of a "
      "request target in absolute form.";
  return json::object{
      {"type", "apiKey"}, {"in", "header"}, {"name", "Authorization"}, {"description", std::move(text)}};
}

// The scheme names written here are the keys securityOf and resetPath refer to: bearer always,
// plus one per signer. Everything else in the components is fixed; only securitySchemes depends on
// the signers.
json::object components(std::span<const Signer> signers) {
  json::object schemes;
  schemes["bearer"] = json::object{
      {"type", "http"},
      {"scheme", "bearer"},
      {"description",
       "A bearer token given to the gateway (--token, --token-file, ZELK_GATEWAY_TOKENS), or one that "
       "/oauth2/token issued, until it expires. Every service accepts it."},
  };
  for (const Signer& s : signers) schemes[s.service.signatureScheme] = signatureScheme(s.service.service, *s.signing);

  // Returns a fresh object on each call, so every member gets its own value.
  auto timestamp = [] { return json::object{{"type", "string"}, {"format", "date-time"}}; };
  // Built up front and moved into schemas after Records, which fixes its place in the output.
  json::object actionEntry{
      {"type", "object"},
      {"description", "One action recorded on an item."},
      {"properties", json::object{{"action", json::object{{"type", "string"}}},
                                  {"at", timestamp()},
                                  {"input", json::object{{"description", "The action's body, when it had one."}}}}},
      {"required", json::array{"action", "at"}},
  };
  // Called once, for the Record schema; the action entries are reached through a $ref rather than
  // through the object above.
  auto recordProperties = [&] {
    json::object p;
    p["id"] = json::object{{"type", "string"}, {"minLength", 1}};
    p["actions"] = json::object{{"type", "array"}, {"items", ref("schemas", "ActionEntry")}};
    p["created_at"] = timestamp();
    p["updated_at"] = timestamp();
    return p;
  };
  json::object schemas;
  schemas["Body"] = json::object{
      {"type", "object"},
      {"description",
       "The client's members of a record or document, any of them. The members id (except in a create, where it "
       "names the record), actions, created_at and updated_at are the gateway's and are ignored."},
  };
  schemas["ActionInput"] = json::object{{"description", "Any JSON value."}};
  schemas["Record"] = json::object{
      {"type", "object"},
      {"description",
       "A record: id first, then the members of the body that made it, then the gateway's actions, created_at "
       "and updated_at."},
      {"properties", recordProperties()},
      {"required", json::array{"id", "created_at", "updated_at"}},
  };
  schemas["Document"] = json::object{
      {"type", "object"},
      {"description",
       "A document below a path: the member of its word in the record of the path above, as the bodies that "
       "wrote it made it."},
  };
  // maxProperties 0 lets only {} match, which is the view's answer when nothing is kept.
  schemas["Nothing"] = json::object{
      {"type", "object"},
      {"maxProperties", 0},
      {"description", "{}: nothing is kept at the path yet."},
  };
  schemas["Records"] = json::object{
      {"type", "object"},
      {"properties", json::object{{"items", json::object{{"type", "array"}, {"items", ref("schemas", "Record")}}}}},
      {"required", json::array{"items"}},
  };
  schemas["ActionEntry"] = std::move(actionEntry);
  schemas["Error"] = json::object{
      {"type", "object"},
      {"description", "Every refusal of the services and of the gateway's own paths."},
      {"properties",
       json::object{
           {"error", json::object{{"type", "object"},
                                  {"properties", json::object{{"code", json::object{{"type", "string"},
                                                                                    {"description",
                                                                                     "What went wrong, e.g. not_found, "
                                                                                     "unauthorized, conflict."}}},
                                                              {"message", json::object{{"type", "string"}}}}},
                                  {"required", json::array{"code", "message"}}}}}},
      {"required", json::array{"error"}},
  };
  schemas["TokenRequest"] = json::object{
      {"type", "object"},
      {"properties",
       json::object{
           {"grant_type", json::object{{"const", kGrantTokenExchange}}},
           {"subject_token", json::object{{"type", "string"}, {"minLength", 1}}},
           {"subject_token_type",
            json::object{{"enum", json::array{json::string(kTypeJwt), json::string(kTypeIdToken)}}}},
           {"requested_token_type", json::object{{"const", kTypeAccessToken}}},
           {"audience", json::object{{"type", "string"}, {"minLength", 1}}},
       }},
      {"required", json::array{"grant_type", "subject_token", "subject_token_type", "audience"}},
  };
  schemas["TokenAnswer"] = json::object{
      {"type", "object"},
      {"properties", json::object{{"access_token", json::object{{"type", "string"}}},
                                  {"issued_token_type", json::object{{"const", kTypeAccessToken}}},
                                  {"token_type", json::object{{"const", "Bearer"}}},
                                  {"expires_in", json::object{{"type", "integer"}}}}},
      {"required", json::array{"access_token", "issued_token_type", "token_type", "expires_in"}},
  };
  schemas["OAuthError"] = json::object{
      {"type", "object"},
      {"properties", json::object{{"error", json::object{{"type", "string"},
                                                         {"description",
                                                          "e.g. invalid_request, invalid_grant, "
                                                          "unsupported_grant_type, invalid_target"}}},
                                  {"error_description", json::object{{"type", "string"}}}}},
      {"required", json::array{"error"}},
  };
  schemas["Health"] = json::object{
      {"type", "object"},
      {"properties", json::object{{"status", json::object{{"const", "ok"}}}}},
      {"required", json::array{"status"}},
  };

  auto errorResponse = [](std::string_view description) {
    return json::object{{"description", description}, {"content", jsonContent(ref("schemas", "Error"))}};
  };
  json::object responses;
  responses["BadRequest"] = errorResponse("A malformed path, body or header.");
  json::object unauthorized =
      errorResponse("No usable credentials: none, a malformed one, or an unknown or expired token.");
  // The header sits on the shared Unauthorized response, so every 401 of every operation that
  // refers to it names WWW-Authenticate.
  unauthorized["headers"] = json::object{{"WWW-Authenticate", ref("headers", "WWWAuthenticate")}};
  responses["Unauthorized"] = std::move(unauthorized);
  responses["Forbidden"] = errorResponse(
      "A signature that does not hold: an unknown access key, another scope, a stale date, a body "
      "that does not match its digest.");
  responses["NotFound"] = errorResponse("No record (or document) at the path.");
  responses["Conflict"] =
      errorResponse("The record exists already, or the Idempotency-Key was used with another request.");
  responses["Error"] = errorResponse("Any other refusal, in the same shape.");

  json::object headers;
  headers["Location"] = json::object{{"description", "The path of what was created."},
                                     {"required", true},
                                     {"schema", json::object{{"type", "string"}}}};
  headers["IdempotentReplayed"] =
      json::object{{"description", "The first answer given to this Idempotency-Key, again."},
                   {"schema", json::object{{"const", "true"}}}};
  headers["WWWAuthenticate"] =
      json::object{{"description", "The schemes the path accepts."}, {"schema", json::object{{"type", "string"}}}};
  headers["NoStore"] = json::object{{"schema", json::object{{"const", "no-store"}}}};

  json::object parameters;
  // maxLength follows kMaxIdempotencyKey, cast to a signed integer for the JSON value.
  parameters["IdempotencyKey"] = json::object{
      {"name", "Idempotency-Key"},
      {"in", "header"},
      {"required", false},
      {"description",
       "The same key with the same request (method, path, query and body) gives the first answer again, for a "
       "day; with another request, 409."},
      {"schema", json::object{{"type", "string"}, {"maxLength", static_cast<int64_t>(kMaxIdempotencyKey)}}},
  };

  return json::object{{"securitySchemes", std::move(schemes)},
                      {"schemas", std::move(schemas)},
                      {"responses", std::move(responses)},
                      {"parameters", std::move(parameters)},
                      {"headers", std::move(headers)}};
}

// ---------------------------------------------------------------------------
// Indented JSON, members in the order they were made.

void write(platform::JsonWriter& w, const json::value& v) {
  // Recurses through the tree. boost::json::object keeps members in insertion order, so the
  // builders above insert in the order the output should read.
  switch (v.kind()) {
    case json::kind::object:
      w.BeginObject();
      for (const auto& kv : v.get_object()) {
        w.Key(kv.key());
        write(w, kv.value());
      }
      w.EndObject();
      break;
    case json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) write(w, e);
      w.EndArray();
      break;
    case json::kind::string:
      w.String(v.get_string());
      break;
    case json::kind::bool_:
      w.Bool(v.get_bool());
      break;
    case json::kind::int64:
      w.Int(v.get_int64());
      break;
    case json::kind::uint64:
      w.Int(static_cast<int64_t>(v.get_uint64()));
      break;
    case json::kind::double_:
    case json::kind::null:
      w.Null();  // the document holds no such value
      break;
  }
}

}  // namespace

std::string OpenApiDocument(const RouteTable& routes) {
  // emplace keeps the first route of each group and verb. A later route with the same command is
  // never looked up and does not appear in the document.
  std::map<std::string, const Route*> byCommand;  // "group\nverb"
  std::vector<Signer> signers;
  for (const Route& r : routes.routes()) {
    byCommand.emplace(r.group + "\n" + r.verb, &r);
    // Only routes that sign and name a scheme produce a signer. Routes with equal services
    // collapse into one signer, which keeps the first route's settings.
    if (r.signing == nullptr || r.service.signatureScheme.empty()) continue;
    if (std::ranges::none_of(signers, [&](const Signer& s) { return s.service == r.service; })) {
      signers.push_back({r.service, r.signing});
    }
  }
  // The signature schemes in descending order of their names, the order the
  // document has always listed them in.
  std::ranges::sort(signers, std::greater<>{}, [](const Signer& s) { return s.service.signatureScheme; });

  // Each path: its template (the first route's, in the table's order) and
  // its operations by method.
  struct PathItem {
    std::string path;
    std::map<std::string, json::object> operations;
  };
  std::map<std::string, std::string> pathOfKey;
  // emplace keeps the first route again: among routes sharing a key, the first one's template text
  // names the shared path.
  for (const Route& r : routes.routes()) pathOfKey.emplace(keyOf(r), r.path);
  // A std::map, so the paths come out sorted by template text rather than in table order.
  std::map<std::string, PathItem> paths;  // by template
  json::array tags;
  std::set<std::string> tagged;
  // Tags are gathered in the order groups are first met, one per group; the two fixed tags follow.
  ForEachOperation([&](const Operation& op) {
    auto it = byCommand.find(std::string(op.group) + "\n" + std::string(op.op.verb));
    if (it == byCommand.end()) return;  // a route another one shadows
    const Route& r = *it->second;
    PathItem& item = paths[pathOfKey[keyOf(r)]];
    item.path = pathOfKey[keyOf(r)];
    // One operation per method on a path: another operation with the same method on the same path
    // replaces the earlier one.
    item.operations[r.method] = operationOf(r, op.op);
    if (tagged.insert(r.group).second) {
      const std::string_view service = r.service.service;
      tags.push_back(
          json::object{{"name", r.group},
                       {"description", "The operations of zelk " + r.group + " (" + std::string(service) + ")."}});
    }
  });
  tags.push_back(json::object{{"name", "token exchange"}, {"description", "The token endpoint, /oauth2/token."}});
  tags.push_back(json::object{{"name", "gateway"}, {"description", "The gateway's own paths."}});

  json::object pathsJson;
  for (auto& [path, item] : paths) {
    // parameters is inserted first so it leads the path item; it is removed below when the
    // template has no placeholders.
    json::object p{{"parameters", pathParameters(path)}};
    // The order of the methods in a path item.
    for (const char* method : {"GET", "PUT", "POST", "DELETE", "PATCH"}) {
      auto op = item.operations.find(method);
      if (op == item.operations.end()) continue;
      std::string lower;
      // Lower-cases by offset, which holds for the upper-case ASCII letters these names consist
      // of: "DELETE" becomes "delete".
      for (const char* c = method; *c; ++c) lower += static_cast<char>(*c - 'A' + 'a');
      p[lower] = std::move(op->second);
    }
    if (p["parameters"].as_array().empty()) p.erase("parameters");
    pathsJson[path] = std::move(p);
  }
  // The fixed paths are written after the sorted operation paths.
  pathsJson[kTokenPath] = tokenPath();
  pathsJson[kHealthPath] = healthPath();
  pathsJson[kResetPath] = resetPath(signers);
  pathsJson[kOpenApiPath] = openApiPath();

  // The top-level members in output order, with components last. The components are built from the
  // same sorted signers as the reset path.
  json::object doc{
      {"openapi", "3.1.0"},
      {"info",
       json::object{
           {"title", "zelk-gateway"},
           {"version", zelk::version::Version},
           {"summary", "The platform's services on this machine, for zelk to talk to offline."},
           {"description",
            "Every operation of zelk's tables, with generic REST semantics on records kept in SQLite: the identity "
            "service (bearer tokens), the marketplace and the device platform (ZELK-HMAC-SHA256 signatures or "
            "bearer tokens), the token endpoint (RFC 8693) and the gateway's own paths. HEAD is answered wherever "
            "GET is, without the body; OPTIONS answers with the Allow header. Every error of the services has one "
            "shape, {\"error\": {\"code\", \"message\"}}."},
           {"license", json::object{{"name", "Apache-2.0"}, {"identifier", "Apache-2.0"}}},
       }},
      {"servers", json::array{json::object{{"url", "/"}, {"description", "The gateway that serves this document."}}}},
      {"tags", std::move(tags)},
      {"paths", std::move(pathsJson)},
      {"components", components(signers)},
  };
  platform::JsonWriter w;
  write(w, doc);
  return w.Finish();
}

}  // namespace zelk::gateway
