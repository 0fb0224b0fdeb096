#include "gateway/routes.h"

#include <algorithm>
#include <map>
#include <set>

namespace zelk::gateway {

namespace {

std::vector<Segment> parseTemplate(std::string_view path) {
  std::vector<Segment> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    Segment s;
    size_t open = seg.find('{');
    size_t close = open == std::string_view::npos ? std::string_view::npos : seg.find('}', open);
    if (close == std::string_view::npos) {
      s.text = std::string(seg);
    } else {
      s.param = true;
      s.text = std::string(seg.substr(0, open));
      s.suffix = std::string(seg.substr(close + 1));
    }
    out.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// The template's segments with the placeholders' names left out: two
// templates with the same key match the same paths.
std::string keyOf(const std::vector<Segment>& segments, size_t n) {
  std::string key;
  for (size_t i = 0; i < n; ++i) {
    key += '/';
    key += segments[i].text;
    if (segments[i].param) key += "{}" + segments[i].suffix;
  }
  return key;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Literal segments sort before placeholders, position by position.
bool moreLiteral(const Route& a, const Route& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  return false;
}

}  // namespace

std::string_view ShapeName(Shape s) {
  switch (s) {
    case Shape::kCollection:
      return "collection";
    case Shape::kItem:
      return "item";
    case Shape::kAction:
      return "action";
    case Shape::kSingleton:
      return "singleton";
  }
  return "";
}

bool Segment::Matches(std::string_view value) const {
  if (!param) return value == text;
  return value.size() > text.size() + suffix.size() && value.starts_with(text) && value.ends_with(suffix);
}

std::string_view Segment::Value(std::string_view value) const {
  if (!param) return value;
  return value.substr(text.size(), value.size() - text.size() - suffix.size());
}

std::optional<std::string> DecodeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

RouteTable RouteTable::FromCatalog() {
  std::vector<Operation> operations;
  std::vector<std::string> groups;  // the group words outlive the walk
  ForEachOperation([&](const Operation& op) {
    operations.push_back(op);
    groups.emplace_back(op.group);
  });
  for (size_t i = 0; i < operations.size(); ++i) operations[i].group = groups[i];
  return FromOperations(operations);
}

RouteTable RouteTable::FromOperations(const std::vector<Operation>& operations) {
  RouteTable table;
  std::vector<Route> routes;
  std::set<std::string> keys;
  std::map<std::string, std::set<std::string>> methods;  // key -> methods
  std::set<std::string> seen;                            // "METHOD key"
  for (const Operation& op : operations) {
    Route r;
    r.method = std::string(op.op.method);
    r.path = std::string(op.op.path);
    r.group = std::string(op.group);
    r.verb = std::string(op.op.verb);
    r.service = op.service;
    r.signing = op.signing;
    r.idempotent = op.op.body && op.engine && op.engine->idempotencyKey;
    r.segments = parseTemplate(op.op.path);
    std::string key = keyOf(r.segments, r.segments.size());
    if (!seen.insert(r.method + " " + key).second) {
      table.shadowed_.push_back(r.method + " " + r.path);
      continue;
    }
    keys.insert(key);
    methods[key].insert(r.method);
    routes.push_back(std::move(r));
  }

  auto has = [&](const std::string& key, std::string_view method) {
    auto it = methods.find(key);
    return it != methods.end() && it->second.count(std::string(method)) > 0;
  };
  for (Route& r : routes) {
    size_t n = r.segments.size();
    std::string key = keyOf(r.segments, n);
    bool holdsItems = keys.count(key + "/{}") > 0;
    bool collection = holdsItems || (has(key, "GET") && has(key, "POST"));
    if (r.segments.back().param) {
      r.shape = Shape::kItem;
      r.listsBelow = holdsItems;
    } else if (r.method == "GET") {
      if (collection) {
        r.shape = Shape::kCollection;
      } else if (has(key, "PUT") || has(key, "PATCH")) {
        r.shape = Shape::kSingleton;
      } else {
        r.shape = Shape::kCollection;  // a read-only view: lists whatever is stored there
      }
    } else if (r.method == "POST") {
      if (!collection && n >= 2 && r.segments[n - 2].param) {
        r.shape = Shape::kAction;
      } else {
        r.shape = Shape::kCollection;
      }
    } else {
      r.shape = Shape::kSingleton;
    }
  }
  std::stable_sort(routes.begin(), routes.end(), moreLiteral);
  table.routes_ = std::move(routes);
  return table;
}

RouteMatch RouteTable::Find(std::string_view method, std::string_view rawPath) const {
  RouteMatch m;
  if (rawPath.empty() || rawPath[0] != '/') {
    m.kind = RouteMatch::Kind::kBadPath;
    return m;
  }
  std::string_view rest = rawPath.substr(1);
  size_t pos = 0;
  while (true) {
    size_t slash = rest.find('/', pos);
    auto decoded = DecodeSegment(rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (!decoded) {
      m.kind = RouteMatch::Kind::kBadPath;
      return m;
    }
    m.segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }

  std::set<std::string> allowed;
  for (const Route& r : routes_) {
    if (r.segments.size() != m.segments.size()) continue;
    bool match = true;
    for (size_t i = 0; i < r.segments.size() && match; ++i) match = r.segments[i].Matches(m.segments[i]);
    if (!match) continue;
    if (r.method == method && !m.route) m.route = &r;
    allowed.insert(r.method);
  }
  if (m.route) {
    m.kind = RouteMatch::Kind::kFound;
  } else if (!allowed.empty()) {
    m.kind = RouteMatch::Kind::kMethodNotAllowed;
    m.allowed.assign(allowed.begin(), allowed.end());
  } else {
    m.kind = RouteMatch::Kind::kUnknownRoute;
  }
  return m;
}

}  // namespace zelk::gateway
