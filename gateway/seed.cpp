/*
 * Turns a seed's JSON text into checked records and plants them in a store, and writes a store
 * back out as the same kind of text. ReadSeed parses the whole object, then recordOf decodes each
 * member's key, checks the path against the route table and the value's shape, and composes the
 * stored document. The first refusal ends the read, and so does a second record with the same
 * collection and id. StoreSeed runs PlantSeed in one transaction and commits only after every
 * insert. ExportState walks the store in a read transaction and prints one record per line.
 */
#include "gateway/seed.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "cli/internal/platform/fs.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/url.h"
#include "gateway/document.h"
#include "gateway/rest.h"

namespace zelk::gateway {

namespace {

// A path as a refusal names it: quoted (so one line whatever it holds) and
// cut short when long.
std::string named(std::string_view path) {
  // A path of more than 200 bytes shows its first 200 bytes quoted, followed by "..." outside the
  // quotes.
  constexpr size_t kShown = 200;
  if (path.size() <= kShown) return platform::Quote(path);
  return platform::Quote(path.substr(0, kShown)) + "...";
}

// A member's key as text (the document keeps its escapes).
std::string keyOf(const Member& m) {
  // The raw key still holds its JSON escapes, so it is wrapped in quotes and parsed as a string to
  // resolve them. A key that does not parse becomes an empty string.
  std::string quoted(1, '"');  // (appended, not "\"" + ...: a false -Wrestrict of GCC 12)
  quoted.append(m.key).push_back('"');
  auto key = Document::Parse(quoted);
  return key ? key->AsString().value_or("") : "";
}

// One member of the seed as the record it stands for; the error is one line.
platform::Result<SeedRecord> recordOf(std::string_view path, std::string_view value, const RouteTable& routes,
                                      int64_t now) {
  // The length is checked on the decoded key before anything else, so an overlong path is refused
  // with the length message whatever else is wrong with it.
  if (path.size() > kMaxSeedPath) {
    return platform::Error{"the path " + named(path) + " is longer than " + std::to_string(kMaxSeedPath) + " bytes"};
  }
  auto segments = SplitPath(path);
  if (!segments) return platform::Error{"the path " + named(path) + " is not a path as zelk sends it"};
  for (const std::string& s : *segments) {
    // The segments checked here are those SplitPath returns, which the UTF-8 message describes as
    // resolved; an empty one comes, for example, from a doubled slash.
    if (s.empty() || s == "." || s == "..") {
      return platform::Error{"the path " + named(path) + " has an empty, . or .. segment"};
    }
    if (!platform::IsValidUTF8(s)) {
      return platform::Error{"the path " + named(path) +
                             " has a segment that is not UTF-8 once its escapes are resolved"};
    }
  }
  if (!routes.KeepsRecordAt(*segments)) return platform::Error{"no operation keeps a record at " + named(path)};
  if (routes.NamesAnotherRoute(*segments)) {
    return platform::Error{"the path " + named(path) + " is another route's: no read would find a record there"};
  }
  auto o = Document::Parse(value);  // a record may nest no deeper than a body
  if (!o) return platform::Error{"the record at " + named(path) + " " + o.error().message};
  if (!o->IsObject()) return platform::Error{"the record at " + named(path) + " is not a JSON object"};
  const std::string& id = segments->back();
  // AsString gives an optional, so an id that is not a string compares unequal and is refused,
  // just like a string that differs.
  if (auto v = o->Find("id"); v && v->AsString() != id) {
    return platform::Error{"the record at " + named(path) + " has an id other than its path's last segment"};
  }
  if (auto v = o->Find("actions"); v && !v->IsArray()) {
    return platform::Error{"the record at " + named(path) + " has actions that are not a list"};
  }
  // Only presence and type are checked here; what is stored comes from ComposeRecord.
  for (const char* stamp : {"created_at", "updated_at"}) {
    if (auto v = o->Find(stamp); v && !v->IsString()) {
      return platform::Error{"the record at " + named(path) + " has a " + stamp + " that is not a text"};
    }
  }
  auto doc = ComposeRecord(id, *o, now);
  if (!doc) return platform::Error{"the record at " + named(path) + " " + doc.error().message};
  SeedRecord e;
  e.path = std::string(path);
  // The collection is every segment but the last: "/organizations/v1/o1" gives "/organizations/v1"
  // and the id "o1".
  e.collection = PathOf(*segments, segments->size() - 1);
  e.id = id;
  e.doc = std::move(*doc);
  return e;
}

}  // namespace

// The whole text is parsed with one extra level for the wrapping object. recordOf then parses each
// value again at the default depth, so the record alone is held to a body's limit.
platform::Result<SeedRecords> ReadSeed(std::string_view text, const RouteTable& routes, int64_t now) {
  // Read as any body is (UTF-8, numbers as written), one level deeper: a
  // record may nest as deep as the gateway keeps one.
  auto v = Document::Parse(text, kMaxDocumentDepth + 1);
  if (!v) return platform::Error{"the text " + v.error().message};
  if (!v->IsObject()) return platform::Error{"the text is not a JSON object of record paths to records"};
  SeedRecords records;
  // Keyed on the decoded collection and id, so two spellings of one path, such as "b%61sic" and
  // "basic", count as a duplicate.
  std::set<std::pair<std::string, std::string>> seen;
  std::optional<platform::Error> refused;
  v->ForEachMember([&](const Member& m) {
    // The member walk cannot be stopped early, so every member after the first refusal is skipped
    // here.
    if (refused) return;
    auto e = recordOf(keyOf(m), m.value, routes, now);
    if (!e) {
      refused = e.error();
    } else if (!seen.emplace(e->collection, e->id).second) {
      refused = platform::Error{"the record at " + named(e->path) + " is named twice"};
    } else {
      records.push_back(std::move(*e));
    }
  });
  if (refused) return *refused;
  return records;
}

platform::Result<SeedRecords> ReadSeedFile(const std::string& path, const RouteTable& routes, int64_t now) {
  // The read stops at kMaxSeedBytes, which is 64 MiB.
  auto text = platform::ReadWholeFile(path, kMaxSeedBytes);
  if (!text) return platform::Error{"cannot read the seed file: " + text.error().message};
  auto records = ReadSeed(*text, routes, now);
  // ReadSeed's one-line error gets the file's path as a prefix; a read failure gets its own prefix
  // instead.
  if (!records) return platform::Error{"seed file " + path + ": " + records.error().message};
  return records;
}

SeedCount PlantSeed(const SeedRecords& records, Transaction& tx) {
  SeedCount count;
  for (const SeedRecord& r : records) {
    // Insert returning false is counted as a record that was kept.
    if (tx.Insert(r.collection, r.id, r.doc)) {
      ++count.loaded;
    } else {
      ++count.kept;
    }
  }
  return count;
}

platform::Result<SeedCount> LoadSeed(std::string_view text, const RouteTable& routes, Store& store, int64_t now) {
  auto records = ReadSeed(text, routes, now);
  // A seed that fails to read is refused before the store is touched.
  if (!records) return records.error();
  return StoreSeed(*records, store);
}

platform::Result<SeedCount> StoreSeed(const SeedRecords& records, Store& store) {
  try {
    Transaction tx(store);
    SeedCount count = PlantSeed(records, tx);
    // Commit runs only after every record has been planted, and a StoreError thrown at any step
    // becomes a one-line error.
    tx.Commit();
    return count;
  } catch (const StoreError& e) {
    return platform::Error{std::string("the seed cannot be stored: ") + e.what()};
  }
}

std::string ExportState(Store& store) {
  std::string out = "{";
  bool first = true;
  Transaction tx(store, Transaction::Mode::kRead);
  tx.ForEachRecord([&](std::string_view collection, std::string_view id, std::string_view doc) {
    std::string path(collection);
    // An empty id means the collection path alone names the record, as with "/v1/commerce"; only
    // the id is escaped.
    if (!id.empty()) {
      path.push_back('/');
      path += platform::PathSegmentEscape(id);
    }
    // Each record after the first is preceded by a comma. An empty store gives "{}\n", and any
    // other gives the records between "{" and "\n}\n".
    out += first ? "\n  " : ",\n  ";
    first = false;
    // The path is written as a quoted, escaped JSON string so that it reads back as the same key.
    out += Document::String(path).text();
    out += ": ";
    // The stored document is appended as it is, so numbers keep their own text.
    out.append(doc);
  });
  out += first ? "}\n" : "\n}\n";
  return out;
}

}  // namespace zelk::gateway
