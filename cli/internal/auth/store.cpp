/*
 * Keeps named credentials in one JSON file and serialises changes to it across processes. Reads go
 * straight through load, which treats an absent file as an empty store and skips a leading
 * byte-order mark. Saves and deletes take an exclusive lock on a sibling .lock file, reload under
 * it, change the list and write it back through encode, so each read-modify-write starts from the
 * latest file. Records are matched by exact name. The Store members only pick their Env's file
 * system and hand off to the ...On functions, which tests can call with another file system.
 */
#include "cli/internal/auth/store.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include <boost/json/value.hpp>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/fs.h"
#include "cli/internal/platform/json.h"
#include "cli/internal/platform/json_writer.h"
#include "cli/internal/platform/text.h"

namespace zelk::auth {

using platform::Error;
using platform::Result;
using platform::Status;

namespace json = boost::json;

namespace {

// The file name that DefaultStore joins onto the store directory.
constexpr std::string_view kFileName = "credentials.json";
constexpr std::string_view kLockSuffix = ".lock";
// Owner-only modes: 0700 for the directory saveOn creates, 0600 for the credential file and its
// lock file.
constexpr uint32_t kDirMode = 0700;
constexpr uint32_t kFileMode = 0600;

// A credential file holds a handful of records; anything larger than this
// is no credential file and is refused rather than read into memory.
constexpr size_t kMaxFileBytes = 16 << 20;

// How long a save or delete waits for another process's lock on the file
// while the file does not change. Other commands that save meanwhile show
// that the queue moves, and the wait starts again; a holder that keeps the
// lock without writing (stopped, hung) ends the wait.
constexpr std::chrono::seconds kLockWait{10};

// The UTF-8 byte-order mark some Windows editors put in front of a file.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// These are the only Kind values validateCredential accepts; any other text is refused.
constexpr std::string_view kHumanInteractive = "human-interactive";
constexpr std::string_view kServiceUser = "service-user";
constexpr std::string_view kWorkloadIdentity = "workload-identity";

// The whole file in memory. Version defaults to 1, which encode writes back even when the file
// lacked it.
struct DiskState {
  int64_t version = 1;
  std::vector<Credential> credentials;
};

// Prefixes a message with the file's path, as in "credential file <path>: invalid JSON: ...".
Error fileError(const Store& s, std::string_view what) {
  return Error{"credential file " + s.Path + ": " + std::string(what)};
}

// ---------------------------------------------------------------------------
// Decoding, by the rule of every record the program reads
// (platform::DecodeJsonObject). Problems name the member by its path.

// A timestamp field: an RFC 3339 text.
std::function<Status(const json::value&)> timestampField(std::string_view name, Timestamp* out) {
  // The lambda keeps name as a view and out as a pointer, so both must outlive the decode; out is
  // written only when the text parses.
  return [name, out](const json::value& v) -> Status {
    if (!v.is_string()) return Error{std::string(name) + ": expected a string"};
    const json::string& s = v.get_string();
    auto t = platform::ParseRFC3339(std::string_view(s.data(), s.size()));
    if (!t) return Error{std::string(name) + ": " + t.error().message};
    *out = *t;
    return std::nullopt;
  };
}

Result<Credential> decodeCredential(const json::value& v, const std::string& at) {
  Credential c;
  // A null array entry is not an error: it decodes to a Credential with every string empty and the
  // flag false.
  if (v.is_null()) return c;
  if (!v.is_object()) return Error{at + ": expected an object"};
  const Status e = platform::DecodeJsonObject(
      v.get_object(), {
                          {"name", &c.Name},
                          {"kind", &c.Kind},
                          {"profile", &c.Profile},
                          {.name = "created_at", .read = timestampField("created_at", &c.CreatedAt)},
                          {.name = "updated_at", .read = timestampField("updated_at", &c.UpdatedAt)},
                          {"bearer_token", &c.BearerToken},
                          {"session_context_id", &c.SessionContextID},
                          {"account_id", &c.AccountID},
                          {"access_key_id", &c.AccessKeyID},
                          {"secret_access_key", &c.SecretAccessKey},
                          {"session_token", &c.SessionToken},
                          {"subject_token_file", &c.SubjectTokenFile},
                          {"audience", &c.Audience},
                          {.name = "no_console_access", .boolean = &c.NoConsoleAccess},
                      });
  // The decoder's message is placed under the entry's path, giving "credentials[3]." followed by
  // that message.
  if (e) return Error{at + "." + e->message};
  return c;
}

// The credentials member: a list of credential objects.
Status decodeCredentials(const json::value& v, std::vector<Credential>* out) {
  // Entries are decoded into a local list that is moved in only on success, so the first bad entry
  // stops decoding and leaves out unchanged.
  if (!v.is_array()) return Error{"credentials: expected an array"};
  const json::array& a = v.get_array();
  std::vector<Credential> list;
  list.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    auto c = decodeCredential(a[i], "credentials[" + std::to_string(i) + "]");
    if (!c) return c.error();
    list.push_back(std::move(*c));
  }
  *out = std::move(list);
  return std::nullopt;
}

Result<DiskState> decode(std::string_view text) {
  auto parsed = platform::ParseJson(text);
  if (!parsed) return Error{"invalid JSON: " + parsed.error().message};
  const json::value& root = *parsed;
  DiskState st;
  // A file holding just null reads as an empty store at version 1.
  if (root.is_null()) return st;
  if (!root.is_object()) return Error{"top level: expected an object"};
  // Zero marks an absent version member; an explicit 0 is read the same way, and both become 1
  // below.
  st.version = 0;
  const Status e = platform::DecodeJsonObject(
      root.get_object(),
      {
          {.name = "version", .integer = &st.version},
          {.name = "credentials",
           .read = [&st](const json::value& v) { return decodeCredentials(v, &st.credentials); }},
      });
  if (e) return *e;
  if (st.version == 0) st.version = 1;
  return st;
}

// ---------------------------------------------------------------------------
// Encoding

Status appendTimestamp(platform::JsonWriter& w, const Timestamp& t, const std::string& at) {
  // Years outside 0000 to 9999 are refused here, which fails the whole encode before any file is
  // touched.
  if (!platform::FitsRFC3339(t)) return Error{at + ": year outside of 0000 to 9999"};
  w.String(platform::FormatRFC3339(t));
  return std::nullopt;
}

Result<std::string> encode(const DiskState& st) {
  platform::JsonWriter w;
  // Version 0 is written as 1, matching how decode reads a missing version.
  w.BeginObject().Key("version").Int(st.version == 0 ? 1 : st.version).Key("credentials").BeginArray();
  for (size_t i = 0; i < st.credentials.size(); ++i) {
    const Credential& c = st.credentials[i];
    const std::string at = "credentials[" + std::to_string(i) + "]";
    w.BeginObject().Key("name").String(c.Name).Key("kind").String(c.Kind).Key("profile").String(c.Profile);
    // Both timestamps are always written, even when zero, while the strings below are written only
    // when non-empty.
    w.Key("created_at");
    if (auto e = appendTimestamp(w, c.CreatedAt, at + ".created_at")) return *e;
    w.Key("updated_at");
    if (auto e = appendTimestamp(w, c.UpdatedAt, at + ".updated_at")) return *e;
    auto optional = [&](std::string_view key, const std::string& v) {
      if (!v.empty()) w.Key(key).String(v);
    };
    optional("bearer_token", c.BearerToken);
    optional("session_context_id", c.SessionContextID);
    optional("account_id", c.AccountID);
    optional("access_key_id", c.AccessKeyID);
    optional("secret_access_key", c.SecretAccessKey);
    optional("session_token", c.SessionToken);
    optional("subject_token_file", c.SubjectTokenFile);
    optional("audience", c.Audience);
    // The flag is written only when true.
    if (c.NoConsoleAccess) w.Key("no_console_access").Bool(true);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish();
}

// ---------------------------------------------------------------------------
// The file

Result<DiskState> load(platform::FileSystem& fs, const Store& s) {
  // An error is passed on; an empty optional means there is no file, which gives an empty store at
  // version 1 rather than an error.
  auto data = fs.ReadFile(s.Path, kMaxFileBytes);
  if (!data) return data.error();
  if (!data->has_value()) return DiskState{};
  std::string_view text = **data;
  // Read as if a byte-order mark were absent; the file is written without one.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  auto st = decode(text);
  // Decoding problems get the file's path in front; read errors pass through unchanged.
  if (!st) return fileError(s, st.error().message);
  return st;
}

// Callers hold the lock.
Status write(platform::FileSystem& fs, const Store& s, const DiskState& st) {
  // Encoding happens before any file operation, so an out-of-range timestamp leaves the existing
  // file as it was.
  auto bytes = encode(st);
  if (!bytes) return fileError(s, bytes.error().message);
  fs.RemoveStaleTemporaries(s.Path);
  return fs.ReplaceFile(s.Path, *bytes, kFileMode);
}

// Serialises read-modify-write cycles of the file between processes. The
// lock file stays in place: removing it would let two processes lock two
// different files.
Result<platform::FileLock> lockFile(platform::FileSystem& fs, const Store& s) {
  // What the file holds, to tell a moving queue of writers from a stuck one.
  auto snapshot = [&]() -> std::optional<std::string> {
    // A read error and an absent file both give nullopt, so they count as the same snapshot.
    auto data = fs.ReadFile(s.Path, kMaxFileBytes);
    return data ? *data : std::nullopt;
  };
  std::optional<std::string> seen = snapshot();
  for (;;) {
    // Each attempt waits up to kLockWait; an empty optional in the result means the wait ran out
    // without the lock.
    auto lock = fs.LockExclusive(s.Path + std::string(kLockSuffix), kFileMode, kLockWait);
    if (!lock) return lock.error();
    if (lock->has_value()) return std::move(**lock);
    std::optional<std::string> now = snapshot();
    // If the contents are unchanged after a full wait, no writer got through, so it gives up with
    // "gave up after 10 seconds". Changed contents restart the wait with the new snapshot, and
    // there is no limit on rounds.
    if (now == seen) {
      return fileError(s, "locked by another process; gave up after " + std::to_string(kLockWait.count()) +
                              " seconds");
    }
    seen = std::move(now);
  }
}

// The time always comes from the store's Env, even when saveOn is given another file system.
Timestamp clock(const Store& s) { return s.Env.Now(); }

platform::FileSystem& files(const Store& s) { return s.Env.Files(); }

}  // namespace

// The checks run in order and the first failure is returned. Example: a service-user with an
// account id and both keys but NoConsoleAccess false fails with the no-console-access message.
Status validateCredential(const Credential& c) {
  using platform::IsBlank;
  if (IsBlank(c.Name)) return Error{"credential name is required"};
  if (IsBlank(c.Profile)) return Error{"profile is required"};
  if (c.Kind == kServiceUser) {
    if (IsBlank(c.AccountID)) return Error{"account id is required for service-user credentials"};
    if (IsBlank(c.AccessKeyID) || IsBlank(c.SecretAccessKey)) {
      return Error{"access key id and secret access key are required for service-user credentials"};
    }
    // A service-user record must carry NoConsoleAccess true; a false flag is refused, not
    // corrected.
    if (!c.NoConsoleAccess) return Error{"service-user credentials must preserve no-console-access"};
    return std::nullopt;
  }
  if (c.Kind == kHumanInteractive) {
    if (IsBlank(c.BearerToken)) return Error{"bearer token is required for human-interactive credentials"};
    return std::nullopt;
  }
  if (c.Kind == kWorkloadIdentity) {
    if (IsBlank(c.SubjectTokenFile)) return Error{"subject token file is required for workload-identity credentials"};
    if (IsBlank(c.Audience)) return Error{"audience is required for workload-identity credentials"};
    return std::nullopt;
  }
  return Error{"unknown credential kind " + platform::Quote(c.Kind)};
}

Status saveOn(platform::FileSystem& fs, const Store& s, Credential c) {
  // Validation and directory creation come before the lock, so an invalid credential never waits
  // on another process.
  if (auto e = validateCredential(c)) return e;
  if (auto e = fs.MakeDirs(platform::DirPath(s.Path), kDirMode)) return e;
  auto lock = lockFile(fs, s);
  if (!lock) return lock.error();
  // Loading after the lock, not before it, keeps another process's save from being lost between
  // this read and the write.
  auto st = load(fs, s);
  if (!st) return st.error();

  // Times are truncated to whole seconds, and UpdatedAt is always overwritten, whatever the caller
  // passed.
  const Timestamp now = platform::UTCWholeSeconds(clock(s));
  c.UpdatedAt = now;
  auto& list = st->credentials;
  auto it = std::find_if(list.begin(), list.end(), [&](const Credential& x) { return x.Name == c.Name; });
  // CreatedAt is the caller's if set, else the stored record's if it has one, else now. Example:
  // re-saving "ci" whose stored CreatedAt is T keeps T and sets UpdatedAt to now.
  if (c.CreatedAt.IsZero()) c.CreatedAt = it != list.end() && !it->CreatedAt.IsZero() ? it->CreatedAt : now;
  // Only the first record with this name is replaced; a new name is appended at the end, so the
  // file keeps insertion order.
  if (it != list.end()) {
    *it = std::move(c);
  } else {
    list.push_back(std::move(c));
  }
  return write(fs, s, *st);
}

Result<Credential> getOn(platform::FileSystem& fs, const Store& s, std::string_view name) {
  auto st = load(fs, s);
  if (!st) return st.error();
  for (auto& c : st->credentials) {
    // Exact, case-sensitive match, and the first record found wins; reads take no lock.
    if (c.Name == name) return std::move(c);
  }
  return Error{"credential " + platform::Quote(name) + " not found"};
}

Result<std::vector<Credential>> listOn(platform::FileSystem& fs, const Store& s) {
  auto st = load(fs, s);
  if (!st) return st.error();
  std::vector<Credential> list = std::move(st->credentials);
  // Sorted by name in byte order; the file itself stays in insertion order.
  std::sort(list.begin(), list.end(), [](const Credential& a, const Credential& b) { return a.Name < b.Name; });
  return list;
}

Result<bool> deleteOn(platform::FileSystem& fs, const Store& s, std::string_view name) {
  auto named = [&](const Credential& c) { return c.Name == name; };
  // A name that is not there needs no lock and leaves the file (or its
  // absence) untouched.
  {
    // This first load takes no lock; it only decides whether locking is needed at all.
    auto st = load(fs, s);
    if (!st) return st.error();
    if (std::none_of(st->credentials.begin(), st->credentials.end(), named)) return false;
  }
  auto lock = lockFile(fs, s);
  if (!lock) return lock.error();
  // Reloaded under the lock, since another process may have changed the file after the unlocked
  // check.
  auto st = load(fs, s);
  if (!st) return st.error();
  auto& list = st->credentials;
  // Every record with the name is removed, not just the first.
  auto kept = std::remove_if(list.begin(), list.end(), named);
  if (kept == list.end()) return false;  // removed by another process meanwhile
  list.erase(kept, list.end());
  if (auto e = write(fs, s, *st)) return *e;
  return true;
}

// Each member runs its ...On function with the file system of the store's own Env.
Status Store::Save(Credential c) const { return saveOn(files(*this), *this, std::move(c)); }

Result<Credential> Store::Get(std::string_view name) const { return getOn(files(*this), *this, name); }

Result<std::vector<Credential>> Store::List() const { return listOn(files(*this), *this); }

Result<bool> Store::Delete(std::string_view name) const { return deleteOn(files(*this), *this, name); }

Result<Store> DefaultStore(platform::Env& env) {
  std::string dir = env.Value("ZELK_CLI_HOME");
  if (dir.empty()) {
    auto base = platform::UserConfigDir(env);
    if (!base) {
      // Windows keeps its own fixed text; elsewhere the message also names
      // the setting that chooses the directory outright.
      if (platform::kHostOs == platform::OsFamily::kWindows) return base.error();
      // The message from UserConfigDir is kept, with the ZELK_CLI_HOME hint in front of it.
      return Error{"ZELK_CLI_HOME is not set, and " + base.error().message};
    }
    dir = platform::JoinPath({*base, "zelk"});
  }
  return Store{platform::JoinPath({dir, kFileName}), env};
}

// Secrets become presence flags: a non-empty BearerToken, SecretAccessKey or SessionToken sets
// HasBearerToken, HasSecret or HasSessionToken, and no secret text is copied.
PublicCredential Public(const Credential& c) {
  PublicCredential p;
  p.Name = c.Name;
  p.Kind = c.Kind;
  p.Profile = c.Profile;
  p.CreatedAt = c.CreatedAt;
  p.UpdatedAt = c.UpdatedAt;
  p.SessionContextID = c.SessionContextID;
  p.AccountID = c.AccountID;
  p.AccessKeyID = c.AccessKeyID;
  p.SubjectTokenFile = c.SubjectTokenFile;
  p.Audience = c.Audience;
  p.NoConsoleAccess = c.NoConsoleAccess;
  p.HasBearerToken = !c.BearerToken.empty();
  p.HasSecret = !c.SecretAccessKey.empty();
  p.HasSessionToken = !c.SessionToken.empty();
  return p;
}

// One view per credential, in the input's order.
std::vector<PublicCredential> PublicList(const std::vector<Credential>& cs) {
  std::vector<PublicCredential> out;
  out.reserve(cs.size());
  for (const auto& c : cs) out.push_back(Public(c));
  return out;
}

}  // namespace zelk::auth
