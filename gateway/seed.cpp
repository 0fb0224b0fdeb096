#include "gateway/seed.h"

#include <set>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "cli/internal/platform/fs.h"
#include "cli/internal/platform/json.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/url.h"
#include "gateway/rest.h"

namespace zelk::gateway {

namespace {

namespace json = boost::json;

// A path as a refusal names it: quoted (so one line whatever it holds) and
// cut short when long.
std::string named(std::string_view path) {
  constexpr size_t kShown = 200;
  if (path.size() <= kShown) return platform::Quote(path);
  return platform::Quote(path.substr(0, kShown)) + "...";
}

struct Entry {
  std::string path;
  std::string collection;
  std::string id;
  std::string doc;
};

// One member of the seed as the record it stands for; the error is one line.
platform::Result<Entry> entryOf(std::string_view path, const json::value& given, const RouteTable& routes,
                                int64_t now) {
  if (path.size() > kMaxSeedPath) {
    return platform::Error{"the path " + named(path) + " is longer than " + std::to_string(kMaxSeedPath) + " bytes"};
  }
  auto segments = SplitPath(path);
  if (!segments) return platform::Error{"the path " + named(path) + " is not a path as zelk sends it"};
  for (const std::string& s : *segments) {
    if (s.empty() || s == "." || s == "..") {
      return platform::Error{"the path " + named(path) + " has an empty, . or .. segment"};
    }
  }
  if (!routes.KeepsRecordAt(*segments)) return platform::Error{"no operation keeps a record at " + named(path)};
  if (!given.is_object()) return platform::Error{"the record at " + named(path) + " is not a JSON object"};
  const json::object& o = given.as_object();
  const std::string& id = segments->back();
  if (const json::value* v = o.if_contains("id"); v && !(v->is_string() && v->as_string() == id)) {
    return platform::Error{"the record at " + named(path) + " has an id other than its path's last segment"};
  }
  if (const json::value* v = o.if_contains("actions"); v && !v->is_array()) {
    return platform::Error{"the record at " + named(path) + " has actions that are not a list"};
  }
  for (const char* stamp : {"created_at", "updated_at"}) {
    if (const json::value* v = o.if_contains(stamp); v && !v->is_string()) {
      return platform::Error{"the record at " + named(path) + " has a " + stamp + " that is not a text"};
    }
  }
  Entry e;
  e.path = std::string(path);
  e.collection = PathOf(*segments, segments->size() - 1);
  e.id = id;
  e.doc = ComposeRecord(id, o, now);
  return e;
}

}  // namespace

platform::Result<SeedCount> LoadSeed(std::string_view text, const RouteTable& routes, Store& store, int64_t now) {
  auto v = platform::ParseJson(text);
  if (!v) return platform::Error{"not JSON: " + v.error().message};
  if (!v->is_object()) return platform::Error{"not a JSON object of record paths to records"};
  std::vector<Entry> entries;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& kv : v->as_object()) {
    auto e = entryOf(std::string_view(kv.key().data(), kv.key().size()), kv.value(), routes, now);
    if (!e) return e.error();
    if (!seen.emplace(e->collection, e->id).second) {
      return platform::Error{"the record at " + named(e->path) + " is named twice"};
    }
    entries.push_back(std::move(*e));
  }
  SeedCount count;
  try {
    Transaction tx(store);
    for (const Entry& e : entries) {
      if (tx.Insert(e.collection, e.id, e.doc)) {
        ++count.loaded;
      } else {
        ++count.kept;
      }
    }
    tx.Commit();
  } catch (const StoreError& e) {
    return platform::Error{std::string("cannot be stored: ") + e.what()};
  }
  return count;
}

platform::Result<SeedCount> LoadSeedFile(const std::string& path, const RouteTable& routes, Store& store, int64_t now) {
  auto text = platform::ReadWholeFile(path, kMaxSeedBytes);
  if (!text) return platform::Error{"cannot read the seed file: " + text.error().message};
  auto count = LoadSeed(*text, routes, store, now);
  if (!count) return platform::Error{"seed file " + path + ": " + count.error().message};
  return count;
}

std::string ExportState(Store& store) {
  std::string out = "{";
  bool first = true;
  Transaction tx(store);
  tx.ForEachRecord([&](std::string_view collection, std::string_view id, std::string_view doc) {
    std::string path(collection);
    if (!id.empty()) {
      path.push_back('/');
      path += platform::PathSegmentEscape(id);
    }
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += json::serialize(json::string(path));
    out += ": ";
    out.append(doc);
  });
  out += first ? "}\n" : "\n}\n";
  return out;
}

}  // namespace zelk::gateway
