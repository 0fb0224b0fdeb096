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

// Where a path's state is kept: the record named by its last segment in the
// collection its other segments make (routes.h), here for the request
// path's first p segments.
struct State {
  std::string collection;
  std::string id;
};

State stateOf(const std::vector<std::string>& segs, size_t p) {
  if (p == 0 || p > segs.size()) return State{};
  return State{PathOf(segs, p - 1), segs[p - 1]};
}

// The object with its member name set to value (in its place, or last), or
// without it when value is nullptr.
Document withMember(const Document& object, std::string_view name, const Document* value) {
  ObjectBuilder out;
  bool placed = false;
  object.ForEachMember([&](const Member& m) {
    if (m.key != name) {
      out.Add(m);
    } else if (value && !placed) {
      out.Add(name, *value);
      placed = true;
    }
  });
  if (value && !placed) out.Add(name, *value);
  return std::move(out).Finish();
}

// A PUT of an item keeps the documents its singletons wrote, unless the
// body gives them itself.
Document keepDocuments(const Document& prev, const std::vector<std::string>& documents, Document body) {
  for (const std::string& name : documents) {
    if (body.Find(name)) continue;
    if (auto kept = prev.Find(name)) body = withMember(body, name, &*kept);
  }
  return body;
}

// A record named by a placeholder where another route has the same path as
// a literal word could never be read (routes.h): its id is refused.
std::optional<Answer> anotherRoutesPath(const RouteTable& routes, const std::vector<std::string>& segs) {
  if (!routes.NamesAnotherRoute(segs)) return std::nullopt;
  return Failure(Fault::kBadRequest, "the id " + segs.back() + " names the path " + PathOf(segs, segs.size()) +
                                         ", which is another route's");
}

// POST on a collection: a new record, named by the body's "id" or a fresh id.
Answer create(Transaction& tx, const RouteTable& routes, const std::vector<std::string>& segs,
              std::string_view body, int64_t now) {
  const std::string collection = PathOf(segs, segs.size());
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
    std::vector<std::string> at = segs;
    at.push_back(id);
    if (auto refused = anotherRoutesPath(routes, at)) return *refused;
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

// PUT: replaces the record, keeping what the gateway keeps and the
// documents of its singletons that the body does not give.
Answer replace(Transaction& tx, const std::string& collection, const std::string& id, std::string_view body,
               const std::vector<std::string>& documents, const std::string& location, int64_t now) {
  Answer err;
  auto v = parseBody(body, true, &err);
  if (!v) return err;
  std::string ts = rfc3339(now);
  if (auto old = tx.Get(collection, id)) {
    Document prev = load(*old);
    std::string createdAt = stringMember(prev, "created_at");
    auto actions = prev.Find("actions");
    std::string doc = compose(&id, keepDocuments(prev, documents, *v), actions ? &*actions : nullptr, createdAt, ts);
    tx.Update(collection, id, doc);
    return JsonAnswer(200, std::move(doc));
  }
  std::string doc = compose(&id, *v, nullptr, ts, ts);
  tx.Insert(collection, id, doc);
  return created(std::move(doc), location);
}

// PATCH: merges the body into the record; a missing record is not found.
Answer merge(Transaction& tx, const std::string& collection, const std::string& id, std::string_view body,
             int64_t now) {
  Answer err;
  auto v = parseBody(body, true, &err);
  if (!v) return err;
  auto old = tx.Get(collection, id);
  if (!old) return notFound(id, collection);
  Document prev = load(*old);
  Document merged = MergePatch(clientPart(prev), *v);
  auto actions = prev.Find("actions");
  std::string doc = compose(&id, merged, actions ? &*actions : nullptr, stringMember(prev, "created_at"), rfc3339(now));
  tx.Update(collection, id, doc);
  return JsonAnswer(200, std::move(doc));
}

Answer remove(Transaction& tx, const std::string& collection, const std::string& id) {
  if (!tx.Remove(collection, id)) return notFound(id, collection);
  Answer a;
  a.status = 204;
  return a;
}

// A singleton's document: the member of its name of the state's record.
Answer documentRead(Transaction& tx, const State& state, const std::string& member, const std::string& path) {
  if (auto old = tx.Get(state.collection, state.id)) {
    if (auto v = load(*old).Find(member)) return JsonAnswer(200, v->text());
  }
  return Failure(Fault::kNotFound, "nothing is stored at " + path + " yet");
}

// PUT replaces the document, PATCH merges into it (RFC 7396); either makes
// the record when it does not exist yet. 201 when the document is new.
Answer documentWrite(Transaction& tx, const State& state, const std::string& member, bool mergeIn,
                     std::string_view body, const std::string& path, int64_t now) {
  Answer err;
  auto v = parseBody(body, true, &err);
  if (!v) return err;
  std::string ts = rfc3339(now);
  auto old = tx.Get(state.collection, state.id);
  Document prev = old ? load(*old) : Document();
  auto current = prev.Find(member);
  Document next = mergeIn ? MergePatch(current.value_or(Document()), *v) : *v;
  auto actions = prev.Find("actions");
  std::string doc = compose(&state.id, withMember(clientPart(prev), member, &next), actions ? &*actions : nullptr,
                            old ? stringMember(prev, "created_at") : ts, ts);
  if (old) {
    tx.Update(state.collection, state.id, doc);
  } else {
    tx.Insert(state.collection, state.id, doc);
  }
  if (current) return JsonAnswer(200, std::move(next).Take());
  return created(std::move(next).Take(), path);
}

Answer documentRemove(Transaction& tx, const State& state, const std::string& member, const std::string& path,
                      int64_t now) {
  auto old = tx.Get(state.collection, state.id);
  Document prev = old ? load(*old) : Document();
  if (!prev.Find(member)) return Failure(Fault::kNotFound, "nothing is stored at " + path);
  auto actions = prev.Find("actions");
  tx.Update(state.collection, state.id,
            compose(&state.id, withMember(clientPart(prev), member, nullptr), actions ? &*actions : nullptr,
                    stringMember(prev, "created_at"), rfc3339(now)));
  Answer a;
  a.status = 204;
  return a;
}

// A view answers what a read of the path above it answers (a listing of a
// collection, or the record with what its actions and documents wrote), and
// {} where that read would find nothing.
Answer view(Transaction& tx, const Route& route, const std::vector<std::string>& segs) {
  if (route.stateListed) return list(tx, PathOf(segs, route.statePrefix));
  State state = stateOf(segs, route.statePrefix);
  if (auto doc = tx.Get(state.collection, state.id)) return JsonAnswer(200, std::move(*doc));
  if (route.listsBelow) {
    Answer a = list(tx, PathOf(segs, route.statePrefix));
    if (a.body != "{\"items\":[]}") return a;
  }
  return JsonAnswer(200, "{}");
}

Answer action(Transaction& tx, const std::string& collection, const std::string& id, const std::string& name,
              std::string_view body, const std::string& location, int64_t now) {
  Document input;
  bool hasInput = !platform::IsBlank(body);
  if (hasInput) {
    Answer err;
    auto v = parseBody(body, false, &err);
    if (!v) return err;
    input = std::move(*v);
  }
  auto old = tx.Get(collection, id);
  Document doc = old ? load(*old) : Document();
  std::string ts = rfc3339(now);
  ObjectBuilder entry;
  entry.Add("action", Document::String(name));
  entry.Add("at", Document::String(ts));
  if (hasInput) entry.Add("input", input);
  Document actions = AppendToArray(doc.Find("actions").value_or(Document()), std::move(entry).Finish());
  std::string out = compose(&id, clientPart(doc), &actions, old ? stringMember(doc, "created_at") : ts, ts);
  if (!old) {
    // An action on an item that does not exist yet creates it, as PUT does.
    tx.Insert(collection, id, out);
    return created(std::move(out), location);
  }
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

// A write that would make the record of its state where another route has
// the path is refused before it does anything.
std::optional<Answer> refusedRecord(const RouteTable& routes, const Route& route,
                                    const std::vector<std::string>& segs, std::string_view method, Transaction& tx) {
  bool makes = (route.shape == Shape::kItem && (method == "PUT" || method == "POST")) ||
               route.shape == Shape::kAction || (route.shape == Shape::kSingleton && method != "GET" && method != "DELETE");
  if (!makes || route.statePrefix == 0 || route.statePrefix > segs.size()) return std::nullopt;
  std::vector<std::string> at(segs.begin(), segs.begin() + static_cast<std::ptrdiff_t>(route.statePrefix));
  auto refused = anotherRoutesPath(routes, at);
  if (!refused) return std::nullopt;
  State state = stateOf(segs, route.statePrefix);
  if (tx.Get(state.collection, state.id)) return std::nullopt;  // made before the rule: kept
  return refused;
}

Answer serve(const RouteTable& routes, const Route& route, const std::vector<std::string>& segs,
             std::string_view method, std::string_view body, Transaction& tx, int64_t now) {
  size_t n = segs.size();
  bool read = method == "GET" || method == "HEAD";
  if (auto refused = refusedRecord(routes, route, segs, method, tx)) return *refused;
  switch (route.shape) {
    case Shape::kCollection: {
      if (read) return list(tx, PathOf(segs, n));
      return create(tx, routes, segs, body, now);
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
      if (method == "PUT") return replace(tx, collection, id, body, route.documents, path, now);
      if (method == "PATCH") return merge(tx, collection, id, body, now);
      if (method == "DELETE") return remove(tx, collection, id);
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
      return action(tx, PathOf(segs, n - 2), segs[n - 2], segs[n - 1], body, PathOf(segs, n - 1), now);
    case Shape::kSingleton: {
      State state = stateOf(segs, route.statePrefix);
      std::string path = PathOf(segs, n);
      if (read) return documentRead(tx, state, route.member, path);
      if (method == "DELETE") return documentRemove(tx, state, route.member, path, now);
      return documentWrite(tx, state, route.member, method == "PATCH", body, path, now);
    }
    case Shape::kView:
      return view(tx, route, segs);
  }
  return Failure(Fault::kInternal, "unknown route shape");
}

}  // namespace

platform::Result<std::string> ComposeRecord(const std::string& id, const Document& given, int64_t now) {
  std::string createdAt = given.Find("created_at") ? stringMember(given, "created_at") : rfc3339(now);
  std::string updatedAt = given.Find("updated_at") ? stringMember(given, "updated_at") : createdAt;
  auto actions = given.Find("actions");
  try {
    return compose(&id, given, actions ? &*actions : nullptr, createdAt, updatedAt);
  } catch (const TooDeep&) {
    return platform::Error{"would nest arrays and objects deeper than " + std::to_string(kMaxDocumentDepth) +
                           " levels"};
  }
}

Answer Serve(const RouteTable& routes, const Route& route, const std::vector<std::string>& segments,
             std::string_view method, std::string_view body, Transaction& tx, int64_t now) {
  try {
    return serve(routes, route, segments, method, body, tx, now);
  } catch (const TooDeep&) {
    return Failure(Fault::kBadRequest, "the record would hold arrays and objects nested deeper than " +
                                           std::to_string(kMaxDocumentDepth) + " levels");
  }
}

}  // namespace zelk::gateway
