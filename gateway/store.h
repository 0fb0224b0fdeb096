// The gateway's state in SQLite: the records of every collection, the
// answers kept for idempotency keys and the access tokens it issued (as
// SHA-256 digests, never the tokens themselves).
//
// In memory by default, or in a data file that survives restarts. A file
// that is not a gateway data file, or is damaged, or that the gateway could
// not write (the file, or the folder where SQLite keeps its journal beside
// it), is refused when it is opened and left exactly as it was. All
// statements bind their values.
//
// Writes go through one connection: a write Transaction holds the store's
// lock from its start to its end, so writes are serialised around their few
// statements, and each request's reads and writes form one SQLite
// transaction (BEGIN IMMEDIATE). A read Transaction takes a connection of
// its own from a pool (one is opened when none is free, and kept), so reads
// run side by side and never wait for the lock:
//
//   data file  write-ahead log (WAL): a read sees the state committed when
//              it began, whatever is written meanwhile;
//   in memory  one SQLite database shared by the connections (shared cache),
//              read uncommitted: the cache locks whole tables, so a reader
//              that took locks would hold writes up for as long as it reads
//              (a long listing) and wait for each write; without them a
//              read may see a write that is being made (a request's few
//              statements, rolled back only when the storage fails).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelk::gateway {

// A failure of the database while serving a request (disk full, I/O).
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer kept for an idempotency key.
struct StoredAnswer {
  std::string fingerprint;  // digest of the request it answered
  int status = 0;
  std::string location;     // the Location header, or ""
  std::string body;
};

class Store {
 public:
  // Opens the data file at path (created when missing, owner-only), or an
  // in-memory database when path is empty. The error is one line naming
  // the file and the reason.
  static platform::Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // "memory" or the data file's path.
  const std::string& where() const { return where_; }

 private:
  friend class Transaction;
  enum Stmt {
    kGet,
    kInsert,
    kUpdate,
    kDelete,
    kList,
    kAll,
    kDocumentRecords,
    kFindAnswer,
    kSaveAnswer,
    kDropAnswers,
    kSaveToken,
    kFindToken,
    kDropTokens,
    kBegin,
    kCommit,
    kRollback,
    kStmtCount
  };
  // One connection and its prepared statements.
  struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmts[kStmtCount] = {};
    ~Connection();
    // The statement, reset and without bindings.
    sqlite3_stmt* stmt(Stmt s);
    // Ends every statement's step, so that none holds a read open.
    void ResetAll();
  };
  Store() = default;
  // Opens a connection to the database for reads (nullptr and *err when it
  // cannot), with its statements prepared.
  std::unique_ptr<Connection> openReader(std::string* err) const;
  // A free read connection, or a new one; throws StoreError.
  std::unique_ptr<Connection> takeReader();
  void giveBack(std::unique_ptr<Connection> reader);

  std::string where_;
  std::string name_;   // what every connection opens: the path, or a memory database's URI
  int flags_ = 0;      // the flags it is opened with
  std::mutex mu_;      // held by a write transaction
  std::unique_ptr<Connection> writer_;
  std::mutex readersMu_;
  std::vector<std::unique_ptr<Connection>> readers_;  // free read connections
};

// One transaction: a write transaction holds the store's lock, a read
// transaction a read connection. Rolled back on destruction unless
// committed. Every operation throws StoreError when SQLite fails, writes in
// a read transaction among them.
class Transaction {
 public:
  enum class Mode { kWrite, kRead };
  explicit Transaction(Store& store, Mode mode = Mode::kWrite);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void Commit();

  // Records: a JSON document under (collection, id); the collection is a
  // path, the id a name within it ("" names a collection's one document).
  std::optional<std::string> Get(std::string_view collection, std::string_view id);
  // false when the record exists already.
  bool Insert(std::string_view collection, std::string_view id, std::string_view doc);
  // Replaces an existing record's document; it keeps its place in the list.
  void Update(std::string_view collection, std::string_view id, std::string_view doc);
  // false when there was no such record.
  bool Remove(std::string_view collection, std::string_view id);
  // Calls f(doc) for each named record of the collection, in creation order.
  template <class F>
  void List(std::string_view collection, F&& f) {
    listStart(collection);
    while (const std::string_view* doc = listNext()) f(*doc);
  }

  // Calls f(collection, id, doc) for every record: by collection, and in
  // creation order within each.
  void ForEachRecord(const std::function<void(std::string_view, std::string_view, std::string_view)>& f);
  // Calls f(collection, doc) for each record under the id "": the layout
  // of documents in data files of earlier versions.
  void ForEachDocumentRecord(const std::function<void(std::string_view, std::string_view)>& f);

  std::optional<StoredAnswer> FindAnswer(std::string_view principal, std::string_view key);
  void SaveAnswer(std::string_view principal, std::string_view key, const StoredAnswer& a, int64_t now);

  // Issued tokens by digest, with their expiry in Unix seconds.
  void SaveToken(std::string_view digest, std::string_view audience, int64_t expiresAt);
  std::optional<int64_t> TokenExpiry(std::string_view digest);
  void DropTokensExpiredBy(int64_t now);

  // Empties the state that requests made: every record and every answer
  // kept for an idempotency key. Issued tokens stay valid. A write
  // transaction's.
  void Reset();

 private:
  void listStart(std::string_view collection);
  const std::string_view* listNext();

  sqlite3_stmt* stmt(Store::Stmt s) { return c_->stmt(s); }

  Store& store_;
  std::unique_lock<std::mutex> lock_;            // write: the store's lock
  std::unique_ptr<Store::Connection> reader_;    // read: a connection of its own
  Store::Connection* c_ = nullptr;               // the transaction's connection
  bool done_ = false;
  std::string_view row_;
};

}  // namespace zelk::gateway
