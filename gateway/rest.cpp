#include "gateway/rest.h"

#include <atomic>

#include <boost/json/serialize.hpp>

#include "cli/internal/platform/crypto.h"
#include "cli/internal/platform/json.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/timestamp.h"
#include "cli/internal/platform/url.h"

namespace zelk::gateway {

namespace {

namespace json = boost::json;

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

// The body as JSON: {} when blank; an error answer in *error otherwise.
std::optional<json::value> parseBody(std::string_view body, bool object, Answer* error) {
  if (platform::IsBlank(body)) return json::value(json::object());
  auto v = platform::ParseJson(body);
  if (!v) {
    *error = Failure(Fault::kBadRequest, "the body is not valid JSON: " + v.error().message);
    return std::nullopt;
  }
  if (object && !v->is_object()) {
    *error = Failure(Fault::kBadRequest, "the body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*v);
}

// A stored document back as an object (the gateway wrote it).
json::object load(const std::string& doc) {
  auto v = platform::ParseJson(doc);
  if (!v || !v->is_object()) throw StoreError("a stored record is not a JSON object");
  return std::move(v->as_object());
}

// The members that are the client's.
json::object clientPart(const json::object& doc) {
  json::object out;
  for (const auto& kv : doc) {
    if (!gatewayMember(kv.key())) out[kv.key()] = kv.value();
  }
  return out;
}

std::string compose(const std::string* id, const json::object& body, const json::value* actions,
                    std::string_view created, std::string_view updated) {
  json::object doc;
  if (id) doc["id"] = *id;
  for (const auto& kv : body) {
    if (!gatewayMember(kv.key())) doc[kv.key()] = kv.value();
  }
  if (actions) doc["actions"] = *actions;
  doc["created_at"] = created;
  doc["updated_at"] = updated;
  return json::serialize(doc);
}

std::string stringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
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

// A PUT of an item keeps the documents its singletons wrote, unless the
// body gives them itself.
void keepDocuments(const json::object& prev, const std::vector<std::string>& documents, json::object& body) {
  for (const std::string& name : documents) {
    const json::value* kept = prev.if_contains(name);
    if (kept && !body.contains(name)) body[name] = *kept;
  }
}

// POST on a collection: a new record, named by the body's "id" or a fresh id.
Answer create(Transaction& tx, const std::string& collection, std::string_view body, int64_t now) {
  Answer err;
  auto v = parseBody(body, true, &err);
  if (!v) return err;
  const json::object& o = v->as_object();
  std::string ts = rfc3339(now);
  std::string id;
  if (const json::value* given = o.if_contains("id")) {
    if (!given->is_string() || given->as_string().empty()) {
      return Failure(Fault::kBadRequest, "the member id must be a non-empty string");
    }
    id = std::string(given->as_string());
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
               std::string_view body, const std::vector<std::string>& documents, const std::string& location,
               int64_t now) {
  Answer err;
  auto v = parseBody(body, true, &err);
  if (!v) return err;
  std::string ts = rfc3339(now);
  if (auto old = tx.Get(collection, id)) {
    json::object prev = load(*old);
    std::string createdAt = stringMember(prev, "created_at");
    keepDocuments(prev, documents, v->as_object());
    std::string doc = compose(name, v->as_object(), prev.if_contains("actions"), createdAt, ts);
    tx.Update(collection, id, doc);
    return JsonAnswer(200, std::move(doc));
  }
  std::string doc = compose(name, v->as_object(), nullptr, ts, ts);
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
  json::object prev = old ? load(*old) : json::object();
  json::value merged = MergePatch(json::value(clientPart(prev)), *v);
  std::string createdAt = old ? stringMember(prev, "created_at") : ts;
  std::string doc = compose(name, merged.as_object(), prev.if_contains("actions"), createdAt, ts);
  if (old) {
    tx.Update(collection, id, doc);
    return JsonAnswer(200, std::move(doc));
  }
  tx.Insert(collection, id, doc);
  return created(std::move(doc), location);
}

// A singleton's document: the member of its name of the state's record.
Answer documentRead(Transaction& tx, const State& state, const std::string& member, const std::string& path) {
  if (auto old = tx.Get(state.collection, state.id)) {
    json::object doc = load(*old);
    if (const json::value* v = doc.if_contains(member)) return JsonAnswer(200, json::serialize(*v));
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
  json::object prev = old ? load(*old) : json::object{{"created_at", ts}};
  json::object client = clientPart(prev);
  bool fresh = !client.contains(member);
  json::value next = mergeIn ? MergePatch(fresh ? json::value(json::object()) : client[member], *v) : *v;
  client[member] = next;
  std::string doc = compose(&state.id, client, prev.if_contains("actions"), stringMember(prev, "created_at"), ts);
  if (old) {
    tx.Update(state.collection, state.id, doc);
  } else {
    tx.Insert(state.collection, state.id, doc);
  }
  std::string out = json::serialize(next);
  return fresh ? created(std::move(out), path) : JsonAnswer(200, std::move(out));
}

Answer documentRemove(Transaction& tx, const State& state, const std::string& member, const std::string& path,
                      int64_t now) {
  auto old = tx.Get(state.collection, state.id);
  json::object prev = old ? load(*old) : json::object();
  json::object client = clientPart(prev);
  if (!client.erase(member)) return Failure(Fault::kNotFound, "nothing is stored at " + path);
  tx.Update(state.collection, state.id,
            compose(&state.id, client, prev.if_contains("actions"), stringMember(prev, "created_at"), rfc3339(now)));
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
              std::string_view body, const std::string& location, int64_t now) {
  json::value input;
  bool hasInput = !platform::IsBlank(body);
  if (hasInput) {
    Answer err;
    auto v = parseBody(body, false, &err);
    if (!v) return err;
    input = std::move(*v);
  }
  auto old = tx.Get(collection, id);
  std::string ts = rfc3339(now);
  json::object doc = old ? load(*old) : json::object{{"created_at", ts}};
  json::object entry;
  entry["action"] = name;
  entry["at"] = ts;
  if (hasInput) entry["input"] = std::move(input);
  json::value actions = json::array();
  if (const json::value* prev = doc.if_contains("actions"); prev && prev->is_array()) actions = *prev;
  actions.as_array().push_back(std::move(entry));
  std::string out = compose(&id, clientPart(doc), &actions, stringMember(doc, "created_at"), ts);
  if (!old) {
    // An action on an item that does not exist yet creates it, as PUT does.
    tx.Insert(collection, id, out);
    return created(std::move(out), location);
  }
  tx.Update(collection, id, out);
  return JsonAnswer(200, std::move(out));
}

}  // namespace

std::string ComposeRecord(const std::string& id, const json::object& given, int64_t now) {
  std::string createdAt = given.contains("created_at") ? stringMember(given, "created_at") : rfc3339(now);
  std::string updatedAt = given.contains("updated_at") ? stringMember(given, "updated_at") : createdAt;
  return compose(&id, given, given.if_contains("actions"), createdAt, updatedAt);
}

json::value MergePatch(json::value target, const json::value& patch) {
  if (!patch.is_object()) return patch;
  if (!target.is_object()) target = json::object();
  json::object& t = target.as_object();
  for (const auto& kv : patch.as_object()) {
    if (kv.value().is_null()) {
      t.erase(kv.key());
      continue;
    }
    json::value current;
    if (auto it = t.find(kv.key()); it != t.end()) current = std::move(it->value());
    t[kv.key()] = MergePatch(std::move(current), kv.value());
  }
  return target;
}

std::string PathOf(const std::vector<std::string>& segments, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < segments.size(); ++i) {
    out += '/';
    out += platform::PathSegmentEscape(segments[i]);
  }
  return out;
}

Answer Serve(const Route& route, const std::vector<std::string>& segs, std::string_view method,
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
      if (method == "PUT") return replace(tx, collection, id, &id, body, route.documents, path, now);
      if (method == "PATCH") return merge(tx, collection, id, &id, body, false, path, now);
      if (method == "DELETE") return remove(tx, collection, id, path);
      // POST: a record under the name the path gives.
      Answer err;
      auto v = parseBody(body, true, &err);
      if (!v) return err;
      std::string ts = rfc3339(now);
      std::string doc = compose(&id, v->as_object(), nullptr, ts, ts);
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

}  // namespace zelk::gateway
