/*
 * Builds the table that matches request paths to operations and decides, for each route, its
 * shape, which record keeps its state and whether its reads can answer 2xx. FromOperations parses
 * each template into segments, keeps only the first route per method and placeholder-blind key
 * (later ones go to shadowed_), then runs assignShape, placeViews and assignReach in that order,
 * since each step reads what the one before set. The routes are then stably sorted literal-first,
 * and records_ gets one record template per distinct key. Find splits and decodes a raw path,
 * takes the first route in that order that matches it with the method, and collects every matching
 * method for a 405 answer.
 */
#include "gateway/routes.h"

#include <algorithm>
#include <map>
#include <set>

namespace zelk::gateway {

namespace {

// A leading '/' is dropped and each '/'-separated piece becomes a segment. A piece with '{' and a
// later '}' becomes a placeholder that keeps the text before '{' and after '}' and drops the name
// between them: "v{id}.json" gives text "v" and suffix ".json". A '{' without a closing '}' stays
// literal, and an empty path gives one empty literal segment.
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

// -1 marks a character that is not a hex digit, so DecodeSegment can refuse the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Literal segments sort before placeholders, position by position.
bool moreLiteral(const Route& a, const Route& b) {
  // Only the shared leading positions are compared, and equal patterns return false, so
  // stable_sort keeps their catalog order. For /a/b against /a/{x}, position 1 decides in favor of
  // /a/b.
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  return false;
}

// The shape of a route and where its state is kept, from its method, its
// template and the other templates (routes.h).
template <class IsCollection, class HoldsItems, class Has>
void assignShape(Route& r, const IsCollection& isCollection, const HoldsItems& holdsItems, const Has& has) {
  // A trailing placeholder makes an item whose state is its own path. Otherwise the method
  // decides: for POST /things/v1/{thing}/start the path is no collection and sits below a
  // placeholder, so it becomes an action with statePrefix 3, kept in the record at /things/v1/{}.
  const size_t n = r.segments.size();
  const std::string key = keyOf(r.segments, n);
  const bool collection = isCollection(key);
  // True when the segment just above the last one is a placeholder, that is, the path is directly
  // under an item.
  const bool belowItem = n >= 2 && r.segments[n - 2].param;
  r.statePrefix = n;
  if (r.segments.back().param) {
    r.shape = Shape::kItem;
    r.listsBelow = holdsItems(key);
    return;
  }
  if (r.method == "GET") {
    if (collection) {
      r.shape = Shape::kCollection;
    } else if (has(key, "PUT") || has(key, "PATCH")) {
      r.shape = Shape::kSingleton;
    } else {
      r.shape = Shape::kView;
    }
  } else if (r.method == "POST") {
    // A POST that can create items where it is, or that is not directly under an item, counts as a
    // collection.
    r.shape = !collection && belowItem ? Shape::kAction : Shape::kCollection;
  } else {
    // A PUT, PATCH or DELETE at a literal last segment writes the member of that name in the
    // record one level up.
    r.shape = Shape::kSingleton;
  }
  switch (r.shape) {
    case Shape::kCollection:
      // A collection's records sit one placeholder below its own path, which RecordTemplate
      // appends.
      r.stateListed = true;
      break;
    case Shape::kAction:
      r.statePrefix = n - 1;
      break;
    case Shape::kSingleton:
      r.statePrefix = n - 1;
      r.member = r.segments.back().text;
      break;
    case Shape::kView:
      r.statePrefix = n - 1;  // what it shows: placeViews
      break;
    case Shape::kItem:
      break;
  }
}

// A view shows what a read of the path above answers: a listing when that
// path is a collection (some route lists or creates there), else its record
// (or, for an item that holds items, them).
template <class HoldsItems>
void placeViews(std::vector<Route>& routes, const HoldsItems& holdsItems) {
  // This needs the collection shapes, so it runs after assignShape has finished every route.
  std::set<std::string> collections;
  for (const Route& r : routes) {
    if (r.shape == Shape::kCollection) collections.insert(keyOf(r.segments, r.segments.size()));
  }
  for (Route& r : routes) {
    if (r.shape != Shape::kView || r.segments.size() < 2) continue;
    const size_t n = r.segments.size();
    const std::string parent = keyOf(r.segments, n - 1);
    const bool parentItem = r.segments[n - 2].param;
    // A literal parent that is a collection is shown as its listing. An item parent is shown as
    // its record, or as the items below it when it holds some.
    r.stateListed = !parentItem && collections.count(parent) > 0;
    r.listsBelow = parentItem && holdsItems(parent);
  }
}

// Reach (routes.h), and the documents each item keeps: what the routes
// write decides what the others can find.
void assignReach(std::vector<Route>& routes) {
  // stateKey is the record key a route reads or writes, with "/{}" added for listed state. The
  // first loop gathers every key some route can write.
  std::set<std::string> written;  // record keys, and "key#member" for documents
  auto stateKey = [](const Route& r) { return keyOf(r.segments, r.statePrefix) + (r.stateListed ? "/{}" : ""); };
  for (const Route& r : routes) {
    bool writes = (r.shape == Shape::kCollection && r.method == "POST") ||
                  (r.shape == Shape::kItem && (r.method == "PUT" || r.method == "POST")) || r.shape == Shape::kAction ||
                  (r.shape == Shape::kSingleton && (r.method == "PUT" || r.method == "PATCH"));
    if (!writes) continue;
    written.insert(stateKey(r));
    if (r.shape == Shape::kSingleton) written.insert(stateKey(r) + "#" + r.member);
  }
  for (Route& r : routes) {
    const std::string state = stateKey(r);
    bool reads = r.method == "GET" || r.method == "PATCH" || r.method == "DELETE";
    if (r.shape == Shape::kItem && reads) {
      // An item read can succeed without a seed once a route writes that record. A GET that lists
      // what is below also succeeds once items are written one level down.
      bool found = written.count(state) > 0 || (r.method == "GET" && r.listsBelow && written.count(state + "/{}") > 0);
      r.reach = found ? Reach::kAfterWrite : Reach::kSeed;
    } else if (r.shape == Shape::kSingleton && (r.method == "GET" || r.method == "DELETE")) {
      // A singleton read needs the very member written, not just its record.
      r.reach = written.count(state + "#" + r.member) > 0 ? Reach::kAfterWrite : Reach::kSeed;
    } else {
      // Listings, views, actions, creates and replaces answer without prior state.
      r.reach = Reach::kAlways;
    }
  }
  // Each singleton's member is listed once on every item whose record is the singleton's state.
  // The item /things/v1/{thing} has key /things/v1/{}, the same state as
  // /things/v1/{thing}/settings, so it gets documents ["settings"].
  for (const Route& doc : routes) {
    if (doc.shape != Shape::kSingleton) continue;
    for (Route& item : routes) {
      if (item.shape != Shape::kItem || keyOf(item.segments, item.statePrefix) != stateKey(doc)) continue;
      if (std::find(item.documents.begin(), item.documents.end(), doc.member) == item.documents.end()) {
        item.documents.push_back(doc.member);
      }
    }
  }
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
    case Shape::kView:
      return "view";
  }
  return "";
}

std::string_view ReachName(Reach r) {
  switch (r) {
    case Reach::kAlways:
      return "always";
    case Reach::kAfterWrite:
      return "after a write";
    case Reach::kSeed:
      return "seed";
  }
  return "";
}

std::vector<Segment> Route::RecordTemplate() const {
  // The segments that name the record holding this route's state, with one placeholder appended
  // when that state is listed.
  std::vector<Segment> out(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(statePrefix));
  if (stateListed) out.push_back(Segment{true, "", ""});
  return out;
}

bool Segment::Matches(std::string_view value) const {
  if (!param) return value == text;
  // A placeholder needs at least one character beyond its text and suffix. With text "v" and
  // suffix ".json", "v.json" fails and "v1.json" matches, so an empty value never fills a
  // placeholder.
  return value.size() > text.size() + suffix.size() && value.starts_with(text) && value.ends_with(suffix);
}

std::string_view Segment::Value(std::string_view value) const {
  if (!param) return value;
  // This assumes Matches already held, since it strips the fixed text and suffix without checking
  // them.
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
    // Each '%' needs two hex digits after it, otherwise the whole segment is refused. The decoded
    // bytes may include '/', which then stays inside the segment.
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
  // The groups are assigned only after the walk, once groups has stopped growing.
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
    r.body = op.op.body;
    // Only operations that take a body and whose engine has an idempotency key are marked
    // idempotent.
    r.idempotent = op.op.body && op.engine && op.engine->idempotencyKey;
    r.segments = parseTemplate(op.op.path);
    std::string key = keyOf(r.segments, r.segments.size());
    // GET /a/{x} and GET /a/{y} share the key "/a/{}", so the second is recorded as shadowed and
    // never routed.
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
  // Items are below a path when a template continues it with a placeholder.
  auto holdsItems = [&](const std::string& key) {
    // keys is sorted, so every key that continues this one with a placeholder follows lower_bound.
    // The next character must be the end or '/': "/things/v1/{}/settings" counts, "/things/v1/{}x"
    // does not.
    const std::string below = key + "/{}";
    for (auto it = keys.lower_bound(below); it != keys.end() && it->starts_with(below); ++it) {
      if (it->size() == below.size() || (*it)[below.size()] == '/') return true;
    }
    return false;
  };
  // A path counts as a collection when items sit below it, or when it has both GET and POST.
  auto isCollection = [&](const std::string& key) { return holdsItems(key) || (has(key, "GET") && has(key, "POST")); };
  for (Route& r : routes) assignShape(r, isCollection, holdsItems, has);
  placeViews(routes, holdsItems);
  assignReach(routes);
  // After this sort, Find and NamesAnotherRoute meet the most literal route first.
  std::stable_sort(routes.begin(), routes.end(), moreLiteral);
  std::set<std::string> recordKeys;
  for (const Route& r : routes) {
    std::vector<Segment> t = r.RecordTemplate();
    // records_ keeps the first template of each record key, in sorted order.
    if (recordKeys.insert(keyOf(t, t.size())).second) table.records_.push_back(std::move(t));
  }
  table.routes_ = std::move(routes);
  return table;
}

namespace {

bool matchesAll(const std::vector<Segment>& t, const std::vector<std::string>& segments) {
  if (t.size() != segments.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!t[i].Matches(segments[i])) return false;
  }
  return true;
}

}  // namespace

bool RouteTable::KeepsRecordAt(const std::vector<std::string>& segments) const {
  for (const std::vector<Segment>& t : records_) {
    if (matchesAll(t, segments)) return true;
  }
  return false;
}

// A literal record template that matches means the path keeps its own record. Otherwise the first
// matching GET decides: for /things/v1/featured the literal view comes before /things/v1/{thing},
// so the id "featured" names another route.
bool RouteTable::NamesAnotherRoute(const std::vector<std::string>& segments) const {
  if (segments.empty()) return false;
  // A record kept at a literal path is that path's own.
  for (const std::vector<Segment>& t : records_) {
    if (!t.back().param && matchesAll(t, segments)) return false;
  }
  // The route a read of the path meets (the most literal GET there).
  for (const Route& r : routes_) {
    if (r.method == "GET" && matchesAll(r.segments, segments)) return !r.segments.back().param;
  }
  return false;
}

// Anything empty or not starting with '/' is refused. "/" gives one empty segment and a trailing
// '/' adds one. Splitting comes before decoding, so %2F never splits a segment.
std::optional<std::vector<std::string>> SplitPath(std::string_view rawPath) {
  if (rawPath.empty() || rawPath[0] != '/') return std::nullopt;
  std::vector<std::string> out;
  std::string_view rest = rawPath.substr(1);
  size_t pos = 0;
  while (true) {
    size_t slash = rest.find('/', pos);
    auto decoded = DecodeSegment(rest.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (!decoded) return std::nullopt;
    out.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

RouteMatch RouteTable::Find(std::string_view method, std::string_view rawPath) const {
  RouteMatch m;
  auto segments = SplitPath(rawPath);
  if (!segments) {
    m.kind = RouteMatch::Kind::kBadPath;
    return m;
  }
  m.segments = std::move(*segments);

  std::set<std::string> allowed;
  for (const Route& r : routes_) {
    // A route with a different segment count can never match.
    if (r.segments.size() != m.segments.size()) continue;
    bool match = true;
    for (size_t i = 0; i < r.segments.size() && match; ++i) match = r.segments[i].Matches(m.segments[i]);
    if (!match) continue;
    // Only the first route in sorted order that has the method is kept, while allowed gathers the
    // methods of every matching route.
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
