#include "gateway/rest.h"

#include <atomic>

#include "cli/internal/platform/crypto.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/timestamp.h"
#include "cli/internal/platform/url.h"

namespace zelk::gateway {

namespace {

bool gatewayMember(std::string_view key) {
  return key == "id" || key == "actions" || key == "created_at" || key == "updated_at";
}

std::string rfc3339(int64_t now) {
  platform::Timestamp t;
  t.unixSeconds = now;
  return platform::FormatRFC3339(t);
}

std::string newId(int64_t now) {
  uint8_t b[8];
  if (platform::RandomBytes(b, sizeof b)) return platform::HexLower(b, sizeof b);
  static std::atomic<uint64_t> counter{0};
  return std::to_string(now) + "-" + std::to_string(++counter);
}

// A record that would nest deeper than kMaxDocumentDepth: refused as a bad
// request before anything is written.
struct TooDeep {};

// The body as JSON: {} when blank; an error answer in *error otherwise.
std::optional<Document> parseBody(std::string_view body, bool object, Answer* error) {
  if (platform::IsBlank(body)) return Document();
  auto v = Document::Parse(body);
  if (!v) {
    *error = Failure(Fault::kBadRequest, "the body " + v.error().message);
    return std::nullopt;
  }
  if (object && !v->IsObject()) {
    *error = Failure(Fault::kBadRequest, "the body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*v);
}

// A stored document back as an object (the gateway wrote it).
Document load(const std::string& doc) {
  auto v = Document::Parse(doc);
  if (!v) throw StoreError("a stored record " + v.error().message);
  if (!v->IsObject()) throw StoreError("a stored record is not a JSON object");
  return std::move(*v);
}

// The members that are the client's.
Document clientPart(const Document& doc) {
  ObjectBuilder out;
  doc.ForEachMember([&](const Member& m) {
    if (!gatewayMember(m.key)) out.Add(m);
  });
  return std::move(out).Finish();
}

std::string compose(const std::string* id, const Document& body, const Document* actions,
                    std::string_view created, std::string_view updated) {
  ObjectBuilder doc;
  if (id) doc.Add("id", Document::String(*id));
  body.ForEachMember([&](const Member& m) {
    if (!gatewayMember(m.key)) doc.Add(m);
  });
  if (actions) doc.Add("actions", *actions);
  doc.Add("created_at", Document::String(created));
  doc.Add("updated_at", Document::String(updated));
  Document record = std::move(doc).Finish();
  if (record.Depth() > kMaxDocumentDepth) throw TooDeep{};
  return std::move(record).Take();
}

std::string stringMember(const Document& o, std::string_view key) {
  auto v = o.Find(key);
  return v ? v->AsString().value_or("") : std::string();
}

Answer notFound(std::string_view id, std::string_view collection) {
  return Failure(Fault::kNotFound, "no record " + std::string(id) + " in " + std::string(collection));
}

Answer list(Transaction& tx, const std::string& collection) {
  std::string out = "{\"items\":[";
  bool first = true;
  tx.List(collection, [&](std::string_view doc) {
    if (!first) out += ',';
    first = false;
    out.append(doc);
  });
  out += "]}";
  return JsonAnswer(200, std::move(out));
}

Answer created(std::string doc, std::string location) {
  Answer a = JsonAnswer(201, std::move(doc));
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

// POST on a collection: a new record, named by the body's "id" or a fresh id.
Answer create(Transaction& tx, const std::string& collection, std::string_view body, int64_t now) {
  Answer err;
  auto v = parseBody(body, true, &err);
  if (!v) return err;
  const Document& o = *v;
  std::string ts = rfc3339(now);
  std::string id;
  if (auto given = o.Find("id")) {
    auto text = given->AsString();
    if (!text || text->empty()) return Failure(Fault::kBadRequest, "the member id must be a non-empty string");
    if (*text == "." || *text == "..") return Failure(Fault::kBadRequest, "the member id must not be . or ..");
    id = std::move(*text);
    std::string doc = compose(&id, o, nullptr, ts, ts);
    if (!tx.Insert(collection, id, doc)) {
      return Failure(Fault::kConflict, "a record " + id + " exists in " + collection + " already");
    }
    return created(std::move(doc), collection + "/" + platform::PathSegmentEscape(id));
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    id = newId(now);
    std::string doc = compose(&id, o, nullptr, ts, ts);
    if (tx.Insert(collection, id, doc)) {
      return created(std::move(doc), collection + "/" + platform::PathSegmentEscape(id));
    }
  }
  throw StoreError("no free record id");
}

// PUT: replaces the record (or document), keeping what the gateway keeps.
Answer replace(Transaction& tx, const std::string& collection, const std::string& id, const std::string* name,
               std::string_view body, const std::string& location, int64_t now) {
  Answer err;
  auto v = parseBody(body, true, &err);
  if (!v) return err;
  std::string ts = rfc3339(now);
  if (auto old = tx.Get(collection, id)) {
    Document prev = load(*old);
    std::string createdAt = stringMember(prev, "created_at");
    auto actions = prev.Find("actions");
    std::string doc = compose(name, *v, actions ? &*actions : nullptr, createdAt, ts);
    tx.Update(collection, id, doc);
    return JsonAnswer(200, std::move(doc));
  }
  std::string doc = compose(name, *v, nullptr, ts, ts);
  tx.Insert(collection, id, doc);
  return created(std::move(doc), location);
}

// PATCH: merges the body into the record (or document). A missing record
// is not found; a missing document starts empty.
Answer merge(Transaction& tx, const std::string& collection, const std::string& id, const std::string* name,
             std::string_view body, bool startEmpty, const std::string& location, int64_t now) {
  Answer err;
  auto v = parseBody(body, true, &err);
  if (!v) return err;
  std::string ts = rfc3339(now);
  auto old = tx.Get(collection, id);
  if (!old && !startEmpty) return notFound(id, collection);
  Document prev = old ? load(*old) : Document();
  Document merged = MergePatch(clientPart(prev), *v);
  std::string createdAt = old ? stringMember(prev, "created_at") : ts;
  auto actions = prev.Find("actions");
  std::string doc = compose(name, merged, actions ? &*actions : nullptr, createdAt, ts);
  if (old) {
    tx.Update(collection, id, doc);
    return JsonAnswer(200, std::move(doc));
  }
  tx.Insert(collection, id, doc);
  return created(std::move(doc), location);
}

Answer remove(Transaction& tx, const std::string& collection, const std::string& id, std::string_view what) {
  if (!tx.Remove(collection, id)) {
    if (id.empty()) return Failure(Fault::kNotFound, "nothing is stored at " + std::string(what));
    return notFound(id, collection);
  }
  Answer a;
  a.status = 204;
  return a;
}

Answer action(Transaction& tx, const std::string& collection, const std::string& id, const std::string& name,
              std::string_view body, int64_t now) {
  Document input;
  bool hasInput = !platform::IsBlank(body);
  if (hasInput) {
    Answer err;
    auto v = parseBody(body, false, &err);
    if (!v) return err;
    input = std::move(*v);
  }
  auto old = tx.Get(collection, id);
  if (!old) return notFound(id, collection);
  Document doc = load(*old);
  std::string ts = rfc3339(now);
  ObjectBuilder entry;
  entry.Add("action", Document::String(name));
  entry.Add("at", Document::String(ts));
  if (hasInput) entry.Add("input", input);
  Document actions = AppendToArray(doc.Find("actions").value_or(Document()), std::move(entry).Finish());
  std::string out = compose(&id, clientPart(doc), &actions, stringMember(doc, "created_at"), ts);
  tx.Update(collection, id, out);
  return JsonAnswer(200, std::move(out));
}

}  // namespace

std::string PathOf(const std::vector<std::string>& segments, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < segments.size(); ++i) {
    out += '/';
    out += platform::PathSegmentEscape(segments[i]);
  }
  return out;
}

namespace {

Answer serve(const Route& route, const std::vector<std::string>& segs, std::string_view method,
             std::string_view body, Transaction& tx, int64_t now) {
  size_t n = segs.size();
  bool read = method == "GET" || method == "HEAD";
  switch (route.shape) {
    case Shape::kCollection: {
      std::string collection = PathOf(segs, n);
      if (read) return list(tx, collection);
      return create(tx, collection, body, now);
    }
    case Shape::kItem: {
      std::string collection = PathOf(segs, n - 1);
      const std::string& id = segs[n - 1];
      std::string path = PathOf(segs, n);
      if (read) {
        if (auto doc = tx.Get(collection, id)) return JsonAnswer(200, std::move(*doc));
        if (route.listsBelow) {
          Answer a = list(tx, path);
          if (a.body != "{\"items\":[]}") return a;
        }
        return notFound(id, collection);
      }
      if (method == "PUT") return replace(tx, collection, id, &id, body, path, now);
      if (method == "PATCH") return merge(tx, collection, id, &id, body, false, path, now);
      if (method == "DELETE") return remove(tx, collection, id, path);
      // POST: a record under the name the path gives.
      Answer err;
      auto v = parseBody(body, true, &err);
      if (!v) return err;
      std::string ts = rfc3339(now);
      std::string doc = compose(&id, *v, nullptr, ts, ts);
      if (!tx.Insert(collection, id, doc)) {
        return Failure(Fault::kConflict, "a record " + id + " exists in " + collection + " already");
      }
      return created(std::move(doc), path);
    }
    case Shape::kAction:
      return action(tx, PathOf(segs, n - 2), segs[n - 2], segs[n - 1], body, now);
    case Shape::kSingleton: {
      std::string path = PathOf(segs, n);
      if (read) {
        if (auto doc = tx.Get(path, "")) return JsonAnswer(200, std::move(*doc));
        return Failure(Fault::kNotFound, "nothing is stored at " + path + " yet");
      }
      if (method == "PUT") return replace(tx, path, "", nullptr, body, path, now);
      if (method == "PATCH") return merge(tx, path, "", nullptr, body, true, path, now);
      return remove(tx, path, "", path);
    }
  }
  return Failure(Fault::kInternal, "unknown route shape");
}

}  // namespace

Answer Serve(const Route& route, const std::vector<std::string>& segments, std::string_view method,
             std::string_view body, Transaction& tx, int64_t now) {
  try {
    return serve(route, segments, method, body, tx, now);
  } catch (const TooDeep&) {
    return Failure(Fault::kBadRequest, "the record would hold arrays and objects nested deeper than " +
                                           std::to_string(kMaxDocumentDepth) + " levels");
  }
}

}  // namespace zelk::gateway
