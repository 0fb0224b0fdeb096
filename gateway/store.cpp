/*
 * Keeps the gateway's records, the answers saved for idempotency keys and token digests in one
 * SQLite database, held either in a file or in a private in-memory database. Store::Open inspects
 * the file before writing anything, sets up an empty one, and prepares every statement on a single
 * writer connection. Read connections are opened on demand with the same name and flags, prepared
 * with a deferred BEGIN, and pooled. A Transaction holds either the store's mutex and the writer,
 * or a pooled reader, for its whole life. It begins in its constructor and rolls back in its
 * destructor unless Commit ran, and each of its methods resets and rebinds one prepared statement
 * and throws StoreError on any SQLite failure.
 */
#include "gateway/store.h"

#include <sqlite3.h>

#include <atomic>
#include <iterator>

#include "cli/internal/platform/crypto.h"
#include "cli/internal/platform/error.h"
#include "cli/internal/platform/fs.h"

namespace zelk::gateway {

namespace {

// PRAGMA application_id of a gateway data file ("zlgw"), and the layout's version.
constexpr int32_t kApplicationId = 0x7a6c6777;
// Open refuses a file of any other version; nothing here migrates a layout.
constexpr int kSchemaVersion = 1;
// Answers kept for idempotency keys are dropped after a day.
constexpr int64_t kAnswerLifetime = 24 * 60 * 60;

// AUTOINCREMENT seq keeps insertion order for the listing statements. UNIQUE (collection, id) is
// what makes INSERT OR IGNORE skip a duplicate, and rows with id '' are read apart from the
// others.
constexpr const char* kSchema = R"sql(
CREATE TABLE records (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  collection TEXT NOT NULL,
  id TEXT NOT NULL,
  doc TEXT NOT NULL,
  UNIQUE (collection, id)
);
CREATE INDEX records_in_order ON records (collection, seq);
CREATE TABLE answers (
  principal TEXT NOT NULL,
  key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  status INTEGER NOT NULL,
  location TEXT NOT NULL,
  body TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (principal, key)
);
CREATE INDEX answers_by_age ON answers (created_at);
CREATE TABLE tokens (
  digest TEXT PRIMARY KEY,
  audience TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
)sql";

// The order must match the Store::Stmt enumerators, because statements are fetched by stmts[s];
// the static_assert in Open checks only the count.
constexpr const char* kStatements[] = {
    "SELECT doc FROM records WHERE collection = ?1 AND id = ?2",
    "INSERT OR IGNORE INTO records (collection, id, doc) VALUES (?1, ?2, ?3)",
    "UPDATE records SET doc = ?3 WHERE collection = ?1 AND id = ?2",
    "DELETE FROM records WHERE collection = ?1 AND id = ?2",
    "SELECT doc FROM records WHERE collection = ?1 AND id <> '' ORDER BY seq",
    "SELECT collection, id, doc FROM records ORDER BY collection, seq",
    "SELECT collection, doc FROM records WHERE id = '' ORDER BY seq",
    "SELECT fingerprint, status, location, body FROM answers WHERE principal = ?1 AND key = ?2",
    "INSERT OR REPLACE INTO answers (principal, key, fingerprint, status, location, body, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
    "DELETE FROM answers WHERE created_at < ?1",
    "INSERT OR REPLACE INTO tokens (digest, audience, expires_at) VALUES (?1, ?2, ?3)",
    "SELECT expires_at FROM tokens WHERE digest = ?1",
    "DELETE FROM tokens WHERE expires_at <= ?1",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
};
// A read connection begins its transactions deferred: it takes no lock
// that a write would wait for.
constexpr const char* kBeginRead = "BEGIN DEFERRED";


// SQLite messages may span lines, but every error built here is one line.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// Runs a statement that returns at most one integer or text in its first
// column; sets *err on failure.
bool queryOne(sqlite3* db, const char* sql, std::string* text, int64_t* number, std::string* err) {
  // The statement is prepared and finalized on each call. When no row comes back the outputs keep
  // their prior values, so appId stays 0.
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    *err = sqlite3_errmsg(db);
    return false;
  }
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    if (number) *number = sqlite3_column_int64(st, 0);
    if (text) {
      // A NULL first column becomes an empty text.
      const unsigned char* t = sqlite3_column_text(st, 0);
      *text = t ? reinterpret_cast<const char*>(t) : "";
    }
  } else if (rc != SQLITE_DONE) {
    *err = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    return false;
  }
  sqlite3_finalize(st);
  return true;
}

// sqlite3_exec runs every statement of the script in turn. Its own message is preferred, the
// connection's message is the fallback, and the message is freed either way.
bool exec(sqlite3* db, const char* sql, std::string* err) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    *err = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return false;
  }
  return true;
}

// SQLITE_STATIC means SQLite does not copy the text, so each caller binds and steps within one
// method while its views are still alive.
void bindText(sqlite3_stmt* st, int i, std::string_view v) {
  // A null pointer would bind NULL; an empty text must stay a text.
  sqlite3_bind_text(st, i, v.data() ? v.data() : "", static_cast<int>(v.size()), SQLITE_STATIC);
}

// A column's text, valid until the statement steps again.
std::string_view columnView(sqlite3_stmt* st, int i) {
  // The length comes from sqlite3_column_bytes rather than from a terminating NUL.
  const unsigned char* t = sqlite3_column_text(st, i);
  return t ? std::string_view(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)))
           : std::string_view();
}

std::string columnText(sqlite3_stmt* st, int i) { return std::string(columnView(st, i)); }

// A name for an in-memory database that no other store of this process
// shares.
std::string memoryName() {
  // The process id, a per-process counter and eight random bytes together make the name.
  // cache=shared lets readers opened later by the same URI reach the same memory database.
  static std::atomic<uint64_t> counter{0};
  uint8_t b[8] = {};
  platform::RandomBytes(b, sizeof b);
  return "file:zelk-gw-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
         platform::HexLower(b, sizeof b) + "?mode=memory&cache=shared";
}

bool prepareAll(sqlite3* db, sqlite3_stmt** stmts, bool reader) {
  for (size_t i = 0; i < std::size(kStatements); ++i) {
    // Only the BEGIN IMMEDIATE entry is swapped, matched by its text, so readers begin their
    // transactions deferred.
    const char* sql = reader && kStatements[i] == std::string_view("BEGIN IMMEDIATE") ? kBeginRead : kStatements[i];
    // PERSISTENT statements live as long as the connection; the Connection destructor finalizes
    // them.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmts[i], nullptr) != SQLITE_OK) return false;
  }
  return true;
}

}  // namespace

platform::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // A missing or extra statement fails the build here.
  static_assert(std::size(kStatements) == kStmtCount, "one statement per Store::Stmt");
  std::unique_ptr<Store> s(new Store());
  // where_ names the store in later messages, even when path is empty.
  s->where_ = path.empty() ? "memory" : path;
  s->writer_ = std::make_unique<Connection>();
  sqlite3*& db = s->writer_->db;
  auto refuse = [&](const std::string& why) {
    return platform::Error{"data file " + path + " " + oneLine(why) + "; it was left untouched"};
  };

  if (path.empty()) {
    s->name_ = memoryName();
    // NOMUTEX relies on each connection serving one Transaction at a time: the writer under mu_,
    // and a reader while it is out of the pool.
    s->flags_ = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(s->name_.c_str(), &db, s->flags_, nullptr) != SQLITE_OK) {
      return platform::Error{"cannot open an in-memory database: " + std::string(sqlite3_errmsg(db))};
    }
  } else {
    // A file the gateway could read but not write would answer every write
    // with an error; so would one whose folder cannot take the journal that
    // SQLite keeps beside it. A new data file is the owner's alone, as are
    // SQLite's companion files made after it.
    const platform::DataFileCheck c = platform::PrepareDataFile(path);
    // The text is empty when the check reported no errno.
    const std::string why = c.err ? platform::SystemErrorText(c.err) : "";
    switch (c.outcome) {
      case platform::DataFileCheck::kReady:
      case platform::DataFileCheck::kCreated:
        break;
      case platform::DataFileCheck::kNotRegular:
        return refuse("is not a regular file");
      case platform::DataFileCheck::kNotWritable:
        return refuse("is not writable (" + why + ")");
      case platform::DataFileCheck::kFolderNotWritable:
        return refuse("is in a folder that is not writable (" + c.folder + ": " + why +
                      "), where SQLite keeps its journal beside it");
      case platform::DataFileCheck::kCannotCreate:
        return platform::Error{"cannot create data file " + path + ": " + why};
      case platform::DataFileCheck::kCannotUse:
        return platform::Error{"cannot use data file " + path + ": " + why};
    }
    s->name_ = path;
    // CREATE is left out because PrepareDataFile has already made the file, so SQLite never makes
    // a new one here.
    s->flags_ = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, s->flags_, nullptr) != SQLITE_OK) {
      return platform::Error{"cannot open data file " + path + ": " + oneLine(sqlite3_errmsg(db))};
    }
    // SQLite can open a file read-only despite READWRITE when permissions deny writing; that file
    // is refused like an unwritable one.
    if (sqlite3_db_readonly(db, "main") == 1) return refuse("is not writable");
  }
  // Waits up to 5000 ms on another connection's lock before a statement fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);

  // Look before writing anything: a file that is not ours, or is damaged,
  // is refused as it is.
  std::string err;
  int64_t appId = 0, version = 0, tables = 0;
  if (!queryOne(db, "PRAGMA application_id", nullptr, &appId, &err)) {
    return refuse("is not a zelk-gateway data file (" + err + ")");
  }
  // A file stamped with this application id must have the current version and pass quick_check.
  if (appId == kApplicationId) {
    if (!queryOne(db, "PRAGMA user_version", nullptr, &version, &err)) return refuse("cannot be read (" + err + ")");
    if (version != kSchemaVersion) {
      return refuse("has layout version " + std::to_string(version) + ", this gateway reads version " +
                    std::to_string(kSchemaVersion));
    }
    std::string check;
    if (!queryOne(db, "PRAGMA quick_check", &check, nullptr, &err)) return refuse("is damaged (" + err + ")");
    // quick_check's first row is "ok" when healthy, otherwise the first problem it found.
    if (check != "ok") return refuse("is damaged (" + check + ")");
  } else if (appId == 0) {
    if (!queryOne(db, "SELECT count(*) FROM sqlite_master", nullptr, &tables, &err)) {
      return refuse("is not a zelk-gateway data file (" + err + ")");
    }
    if (tables != 0) return refuse("holds another SQLite database, not a zelk-gateway data file");
  } else {
    return refuse("holds another application's SQLite database, not a zelk-gateway data file");
  }

  // WAL and synchronous NORMAL are set for files only, so readers can read while the writer
  // writes.
  if (!path.empty()) {
    std::string mode;
    if (!queryOne(db, "PRAGMA journal_mode = WAL", &mode, nullptr, &err)) {
      return platform::Error{"cannot use data file " + path + ": " + oneLine(err)};
    }
    if (!exec(db, "PRAGMA synchronous = NORMAL", &err)) {
      return platform::Error{"cannot use data file " + path + ": " + oneLine(err)};
    }
  }
  // Schema, application_id and user_version go in one immediate transaction. On failure the
  // rollback leaves the id at 0, so a later Open tries again.
  if (appId == 0) {
    std::string init = std::string("BEGIN IMMEDIATE;") + kSchema + "PRAGMA application_id = " +
                       std::to_string(kApplicationId) + "; PRAGMA user_version = " + std::to_string(kSchemaVersion) +
                       "; COMMIT;";
    if (!exec(db, init.c_str(), &err)) {
      exec(db, "ROLLBACK", &err);
      return platform::Error{"cannot initialise data file " + s->where_ + ": " + oneLine(err)};
    }
  }
  // The writer keeps BEGIN IMMEDIATE, so a write transaction takes its lock at begin.
  if (!prepareAll(db, s->writer_->stmts, false)) {
    return platform::Error{"data file " + s->where_ + ": " + oneLine(sqlite3_errmsg(db))};
  }
  return s;
}

Store::~Store() = default;

// Statements are finalized before the connection closes.
Store::Connection::~Connection() {
  for (sqlite3_stmt* st : stmts) sqlite3_finalize(st);
  if (db) sqlite3_close(db);
}

// Releases any row a statement still holds, ending reads that are left open.
void Store::Connection::ResetAll() {
  for (sqlite3_stmt* st : stmts) sqlite3_reset(st);
}

// Clearing the bindings makes any parameter a call leaves unbound NULL instead of the previous
// call's value.
sqlite3_stmt* Store::Connection::stmt(Stmt s) {
  sqlite3_stmt* st = stmts[s];
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return st;
}

std::unique_ptr<Store::Connection> Store::openReader(std::string* err) const {
  auto c = std::make_unique<Connection>();
  if (sqlite3_open_v2(name_.c_str(), &c->db, flags_ & ~SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    *err = sqlite3_errmsg(c->db);
    return nullptr;
  }
  sqlite3_busy_timeout(c->db, 5000);
  // A reader writes nothing; in memory it takes no table locks (see store.h).
  const char* setup = flags_ & SQLITE_OPEN_URI ? "PRAGMA query_only = 1; PRAGMA read_uncommitted = 1;"
                                                : "PRAGMA query_only = 1;";
  if (!exec(c->db, setup, err)) return nullptr;
  if (!prepareAll(c->db, c->stmts, true)) {
    *err = sqlite3_errmsg(c->db);
    return nullptr;
  }
  return c;
}

// The most recently returned reader is reused. A new one is opened outside the lock, so a slow
// open does not hold up other threads, and the pool grows to the largest number of reads run at
// once.
std::unique_ptr<Store::Connection> Store::takeReader() {
  {
    std::lock_guard<std::mutex> lock(readersMu_);
    if (!readers_.empty()) {
      std::unique_ptr<Connection> c = std::move(readers_.back());
      readers_.pop_back();
      return c;
    }
  }
  std::string err;
  std::unique_ptr<Connection> c = openReader(&err);
  if (!c) throw StoreError("cannot open a read connection: " + oneLine(err));
  return c;
}

void Store::giveBack(std::unique_ptr<Connection> reader) {
  std::lock_guard<std::mutex> lock(readersMu_);
  readers_.push_back(std::move(reader));
}

namespace {

// Throws with the connection's latest message, made into one line.
[[noreturn]] void fail(sqlite3* db) { throw StoreError(oneLine(sqlite3_errmsg(db))); }

// Steps a statement that returns no row.
void run(sqlite3* db, sqlite3_stmt* st) {
  // A statement that returns a row counts as a failure here too.
  if (sqlite3_step(st) != SQLITE_DONE) fail(db);
}

// Steps a statement once: true with a row, false when there is none.
bool row(sqlite3* db, sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) fail(db);
  return false;
}

}  // namespace

// Write mode holds mu_ until destruction, so write transactions run one at a time; read mode takes
// no lock. If BEGIN throws, the reader goes back to the pool and the lock is released.
Transaction::Transaction(Store& store, Mode mode) : store_(store) {
  if (mode == Mode::kWrite) {
    lock_ = std::unique_lock<std::mutex>(store.mu_);
    c_ = store.writer_.get();
  } else {
    reader_ = store.takeReader();
    c_ = reader_.get();
  }
  try {
    run(c_->db, stmt(Store::kBegin));
  } catch (...) {
    if (reader_) store_.giveBack(std::move(reader_));
    throw;
  }
}

// Without Commit, statements are reset and the transaction is rolled back. The rollback's result
// is not checked and nothing here throws.
Transaction::~Transaction() {
  if (!done_) {
    c_->ResetAll();
    sqlite3_step(stmt(Store::kRollback));
  }
  if (reader_) store_.giveBack(std::move(reader_));
}

// If COMMIT fails, run throws before done_ is set, so the destructor rolls back.
void Transaction::Commit() {
  // A statement left with a row in hand would keep the connection's read
  // transaction, and with it an old snapshot, past the commit.
  c_->ResetAll();
  run(c_->db, stmt(Store::kCommit));
  done_ = true;
}

// Returns a copy, which stays valid after the statement steps again.
std::optional<std::string> Transaction::Get(std::string_view collection, std::string_view id) {
  sqlite3_stmt* st = stmt(Store::kGet);
  bindText(st, 1, collection);
  bindText(st, 2, id);
  if (!row(c_->db, st)) return std::nullopt;
  return columnText(st, 0);
}

// An existing (collection, id) is ignored, so changes is 0 and the result is false.
bool Transaction::Insert(std::string_view collection, std::string_view id, std::string_view doc) {
  sqlite3_stmt* st = stmt(Store::kInsert);
  bindText(st, 1, collection);
  bindText(st, 2, id);
  bindText(st, 3, doc);
  run(c_->db, st);
  return sqlite3_changes(c_->db) == 1;
}

// A missing row updates nothing, and no error is raised.
void Transaction::Update(std::string_view collection, std::string_view id, std::string_view doc) {
  sqlite3_stmt* st = stmt(Store::kUpdate);
  bindText(st, 1, collection);
  bindText(st, 2, id);
  bindText(st, 3, doc);
  run(c_->db, st);
}

// True only when one row was deleted.
bool Transaction::Remove(std::string_view collection, std::string_view id) {
  sqlite3_stmt* st = stmt(Store::kDelete);
  bindText(st, 1, collection);
  bindText(st, 2, id);
  run(c_->db, st);
  return sqlite3_changes(c_->db) == 1;
}

// Only binds; listNext steps kList through stmts directly, so the binding survives between calls.
void Transaction::listStart(std::string_view collection) {
  sqlite3_stmt* st = stmt(Store::kList);
  bindText(st, 1, collection);
}

// The returned pointer points into row_ and is overwritten on the next call. It is nullptr at the
// end, and rows with id '' are never listed.
const std::string_view* Transaction::listNext() {
  sqlite3_stmt* st = c_->stmts[Store::kList];
  if (!row(c_->db, st)) return nullptr;
  row_ = columnView(st, 0);
  return &row_;
}

// Every row, including those with id '', ordered by collection and then seq. The views are valid
// only during f.
void Transaction::ForEachRecord(const std::function<void(std::string_view, std::string_view, std::string_view)>& f) {
  sqlite3_stmt* st = stmt(Store::kAll);
  while (row(c_->db, st)) f(columnView(st, 0), columnView(st, 1), columnView(st, 2));
}

// Only rows whose id is ''.
void Transaction::ForEachDocumentRecord(const std::function<void(std::string_view, std::string_view)>& f) {
  sqlite3_stmt* st = stmt(Store::kDocumentRecords);
  while (row(c_->db, st)) f(columnView(st, 0), columnView(st, 1));
}

std::optional<StoredAnswer> Transaction::FindAnswer(std::string_view principal, std::string_view key) {
  sqlite3_stmt* st = stmt(Store::kFindAnswer);
  bindText(st, 1, principal);
  bindText(st, 2, key);
  if (!row(c_->db, st)) return std::nullopt;
  StoredAnswer a;
  a.fingerprint = columnText(st, 0);
  a.status = sqlite3_column_int(st, 1);
  a.location = columnText(st, 2);
  a.body = columnText(st, 3);
  return a;
}

// Old answers are dropped first: with now = 100000, rows with created_at below 13600 go. OR
// REPLACE then overwrites any answer under the same principal and key.
void Transaction::SaveAnswer(std::string_view principal, std::string_view key, const StoredAnswer& a, int64_t now) {
  sqlite3_stmt* drop = stmt(Store::kDropAnswers);
  sqlite3_bind_int64(drop, 1, now - kAnswerLifetime);
  run(c_->db, drop);
  sqlite3_stmt* st = stmt(Store::kSaveAnswer);
  bindText(st, 1, principal);
  bindText(st, 2, key);
  bindText(st, 3, a.fingerprint);
  sqlite3_bind_int(st, 4, a.status);
  bindText(st, 5, a.location);
  bindText(st, 6, a.body);
  sqlite3_bind_int64(st, 7, now);
  run(c_->db, st);
}

void Transaction::SaveToken(std::string_view digest, std::string_view audience, int64_t expiresAt) {
  sqlite3_stmt* st = stmt(Store::kSaveToken);
  bindText(st, 1, digest);
  bindText(st, 2, audience);
  sqlite3_bind_int64(st, 3, expiresAt);
  run(c_->db, st);
}

// Returns the stored expiry even if it has passed; this method does not compare it with the time.
std::optional<int64_t> Transaction::TokenExpiry(std::string_view digest) {
  sqlite3_stmt* st = stmt(Store::kFindToken);
  bindText(st, 1, digest);
  if (!row(c_->db, st)) return std::nullopt;
  return sqlite3_column_int64(st, 0);
}

// A token whose expiry equals now is dropped.
void Transaction::DropTokensExpiredBy(int64_t now) {
  sqlite3_stmt* st = stmt(Store::kDropTokens);
  sqlite3_bind_int64(st, 1, now);
  run(c_->db, st);
}

// Tokens are kept, and AUTOINCREMENT keeps seq counting upward past the deleted rows.
void Transaction::Reset() {
  // Two statements a gateway runs once in a while: not kept prepared.
  std::string err;
  if (!exec(c_->db, "DELETE FROM records; DELETE FROM answers;", &err)) throw StoreError(oneLine(err));
}

}  // namespace zelk::gateway
