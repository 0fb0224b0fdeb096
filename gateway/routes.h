// The gateway's routes, derived from the operation tables: one route per
// operation, its path template split into segments, and its shape, which
// decides what the method does there (generic REST semantics):
//
//   collection  GET lists the records below the path, POST creates one
//   item        the last segment names a record: GET reads it, PUT
//               replaces (or creates) it, PATCH merges into it, DELETE
//               removes it, POST creates it under that name
//   action      POST to a word below an item (".../{id}/approve"): the
//               action is recorded on the item
//   singleton   a path without a name at its end that is written with PUT
//               or PATCH: one document at the path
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

enum class Shape { kCollection, kItem, kAction, kSingleton };

std::string_view ShapeName(Shape s);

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
  Service service = Service::kIdentity;
  const signedclient::Settings* signing = nullptr;  // nullptr: bearer tokens only
  bool idempotent = false;  // honours the Idempotency-Key header
  bool listsBelow = false;  // an item path that also holds items: GET lists them when no record has the name
  std::vector<Segment> segments;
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

  const std::vector<Route>& routes() const { return routes_; }
  // "METHOD template" of operations that another one with the same method
  // and the same segments already serves (none in the tables).
  const std::vector<std::string>& shadowed() const { return shadowed_; }

 private:
  std::vector<Route> routes_;  // most literal first
  std::vector<std::string> shadowed_;
};

// Resolves the percent-escapes of one path segment; nullopt when an escape
// is malformed.
std::optional<std::string> DecodeSegment(std::string_view s);

}  // namespace zelk::gateway
