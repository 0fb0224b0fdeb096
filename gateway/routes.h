// The gateway's routes, derived from the operation tables: one route per
// operation, its path template split into segments, and its shape, which
// decides what the method does there (generic REST semantics):
//
//   collection  a path with items below it (a template continues with a
//               placeholder after it), or one with both GET and POST:
//               GET lists the records below the path, POST creates one
//   item        the last segment names a record: GET reads it, PUT
//               replaces (or creates) it, PATCH merges into it, DELETE
//               removes it, POST creates it under that name
//   action      POST to a word below an item (".../{id}/approve"): the
//               action is recorded on the item, which it creates when absent
//   singleton   a word below a path that is written with PUT or PATCH
//               (".../{thing}/desired", "/v1/commerce/profile"): a document
//               kept as the member of that name of the record at the path
//   view        any other GET of a word below a path (".../{release}/history",
//               "/v1/commerce/overview"): shows what is kept at the path
//
// Where the state is kept follows from the same templates. Every path names
// one record: its last segment is the record's id, the segments before it its
// collection, so an item, the actions on it, the documents below it and the
// views beside them all meet in the record that GET on the item reads. Each
// route knows the part of its path that names its state (statePrefix), and
// whether that state is a collection (the records below it) or one record.
//
// And so does how a route can answer 2xx (Reach): a create, a replace, an
// action, a document write, a listing and a view always can; a read, merge or
// delete of a record once an operation has written that record (a
// collection's create writes its items, PUT and POST their item, an action
// and a document write the record they belong to); the rest only once the
// record was loaded at start (--seed).
//
// A path matches a template when it has as many segments and each literal
// segment is equal; a placeholder matches any non-empty segment (compared
// after its percent-escapes are resolved, so an escaped "/" stays inside one
// segment). Of several matching templates the one whose first differing
// segment is literal wins.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/catalog.h"

namespace zelk::gateway {

enum class Shape { kCollection, kItem, kAction, kSingleton, kView };

std::string_view ShapeName(Shape s);

// How a route can answer 2xx on the gateway.
enum class Reach {
  kAlways,      // on its own (create, replace, action, document write, listing, view)
  kAfterWrite,  // once another operation has written the record it reads, merges or deletes
  kSeed,        // no operation writes that record: only a record loaded at start
};

std::string_view ReachName(Reach r);

// One segment of a template: literal text, or a placeholder with optional
// literal text around it ("{key}" or "{key}:rotate").
struct Segment {
  bool param = false;
  std::string text;    // literal: the whole segment; placeholder: the text before it
  std::string suffix;  // placeholder: the text after it

  bool Matches(std::string_view value) const;
  // The placeholder's value inside a matching segment.
  std::string_view Value(std::string_view value) const;
};

struct Route {
  std::string method;
  std::string path;  // the template, as in the table
  std::string group;  // the command group (for messages and tests)
  std::string verb;
  Shape shape = Shape::kCollection;
  Service service;
  const signedclient::Settings* signing = nullptr;  // nullptr: bearer tokens only
  bool body = false;                                // the operation sends a body
  bool idempotent = false;  // honours the Idempotency-Key header
  bool listsBelow = false;  // an item path that also holds items: GET lists them when no record has the name
  std::vector<Segment> segments;

  // Where the route's state is kept: the first statePrefix segments of the
  // request path name it; a collection (the records below) when
  // stateListed, else one record (its last segment the id).
  size_t statePrefix = 0;
  bool stateListed = false;
  std::string member;                  // singleton: the member of the record that holds its document
  std::vector<std::string> documents;  // item: the members its singletons keep (a PUT keeps them)
  Reach reach = Reach::kAlways;

  // The template of the records the route reads or writes: its state's
  // segments, and a placeholder after them when the state is a collection.
  std::vector<Segment> RecordTemplate() const;
};

struct RouteMatch {
  enum class Kind { kFound, kUnknownRoute, kMethodNotAllowed, kBadPath };
  Kind kind = Kind::kUnknownRoute;
  const Route* route = nullptr;
  std::vector<std::string> segments;  // the request path's segments, escapes resolved
  std::vector<std::string> allowed;   // kMethodNotAllowed: the methods the path has, sorted
};

class RouteTable {
 public:
  // The routes of every operation of the catalogue.
  static RouteTable FromCatalog();
  // Routes from given operations (tests).
  static RouteTable FromOperations(const std::vector<Operation>& operations);

  RouteMatch Find(std::string_view method, std::string_view rawPath) const;

  // Whether some route reads or writes a record at this path (its decoded
  // segments): the paths a seed may name.
  bool KeepsRecordAt(const std::vector<std::string>& segments) const;
  // Whether a record at this path (its decoded segments) would be named by
  // a placeholder where another route reads the same path as a literal word
  // (GET ".../delegations/received" beside ".../delegations/{delegation}"):
  // a read of that path meets the other route, so none would find the
  // record. Writes and seeds refuse to make one.
  bool NamesAnotherRoute(const std::vector<std::string>& segments) const;

  const std::vector<Route>& routes() const { return routes_; }
  // "METHOD template" of operations that another one with the same method
  // and the same segments already serves (none in the tables).
  const std::vector<std::string>& shadowed() const { return shadowed_; }

 private:
  std::vector<Route> routes_;  // most literal first
  std::vector<std::string> shadowed_;
  std::vector<std::vector<Segment>> records_;  // every route's record template, once each
};

// Splits a request path into its decoded segments; nullopt when it has no
// leading "/" or a malformed percent-escape.
std::optional<std::vector<std::string>> SplitPath(std::string_view rawPath);

// Resolves the percent-escapes of one path segment; nullopt when an escape
// is malformed.
std::optional<std::string> DecodeSegment(std::string_view s);

}  // namespace zelk::gateway
