// What each route does with its records (see routes.h for the shapes and
// for where each route's state is kept).
//
// A record is a JSON object: "id" first, then the members of the body that
// made it, then "actions" (when actions were recorded on it), "created_at"
// and "updated_at" (RFC 3339, UTC). Those four members belong to the
// gateway; the same names in a body are ignored, except "id" in the body of
// a create, which names the new record (otherwise a random id is made).
//
//   collection GET   200 {"items": [records in creation order]}
//   collection POST  201 the new record, Location its path; 409 when the id is taken
//   item GET         200 the record; 404 when absent (an item path that also
//                    holds items lists them instead, when it has some)
//   item PUT         200 the record replaced (keeping the documents of its
//                    singletons that the body does not give), or 201 created
//                    under that name
//   item PATCH       200 the record with the body merged in (RFC 7396); 404 when absent
//   item DELETE      204; 404 when absent
//   item POST        201 the record created under that name; 409 when it exists
//   action POST      200 the item with {"action", "at", "input"} appended to
//                    its "actions"; 201 and Location when that created the item
//   singleton GET    200 the document; 404 before it was written
//   singleton PUT    200 replaced, 201 created
//   singleton PATCH  merged in (RFC 7396): 200, or 201 when it starts the document
//   singleton DELETE 204; 404 when absent
//   view GET         200 what GET of the path above answers: the listing of a
//                    collection, or the record; {} where it would find nothing
//
// A singleton's document is the member of its name in the record of the path
// above it, which it creates when absent: PATCH .../{thing}/desired writes
// member "desired" of the record that GET .../{thing} reads, PUT
// /v1/commerce/profile member "profile" of the record that the view
// /v1/commerce/overview shows. So every write is seen by the reads of the
// same resource, and only the reads (and merges and deletes) of records that
// no operation writes need a seeded record to answer 2xx (Reach in routes.h).
//
// Bodies must be JSON that the gateway can give back as it was written
// (document.h: UTF-8, numbers within the range of a double and kept as
// written, at most 256 levels deep); records and documents must be objects
// (400 otherwise). An empty body stands for {}. A record that would nest
// deeper than a body may (an action's input sits three levels down) is
// refused (400) and nothing is written. An id given in a create body must be
// a non-empty string other than "." and ".." (400). A write that would make
// a record where another route has the path as a literal word (an id
// "received" beside .../delegations/received) is refused (400): no read
// could find that record (RouteTable::NamesAnotherRoute).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/error.h"
#include "gateway/document.h"
#include "gateway/message.h"
#include "gateway/routes.h"
#include "gateway/store.h"

namespace zelk::gateway {

// Serves one matched request of the table routes: segments are the request
// path's decoded segments.
Answer Serve(const RouteTable& routes, const Route& route, const std::vector<std::string>& segments,
             std::string_view method, std::string_view body, Transaction& tx, int64_t now);

// A record as the gateway keeps it, made from a given object (a seed's):
// "id" first, then given's own members, then its "actions", "created_at"
// and "updated_at" when it has them (the times otherwise now). The error
// is one line: the record would nest deeper than kMaxDocumentDepth.
platform::Result<std::string> ComposeRecord(const std::string& id, const Document& given, int64_t now);

// The first n segments as a path, each escaped as a path segment.
std::string PathOf(const std::vector<std::string>& segments, size_t n);

}  // namespace zelk::gateway
