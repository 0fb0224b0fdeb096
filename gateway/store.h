// The gateway's state in SQLite: the records of every collection, the
// answers kept for idempotency keys and the access tokens it issued (as
// SHA-256 digests, never the tokens themselves).
//
// In memory by default, or in a data file that survives restarts. A file
// that is not a gateway data file, or is damaged, is refused when it is
// opened and left exactly as it was. All statements bind their values.
//
// One connection serves every request: a Transaction holds the store's
// lock from its start to its end, so concurrent requests are serialised
// around their few statements, and each request's reads and writes form one
// SQLite transaction.
#pragma once

#include <cstdint>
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
  Store() = default;
  sqlite3_stmt* stmt(Stmt s);

  sqlite3* db_ = nullptr;
  std::string where_;
  std::mutex mu_;
  sqlite3_stmt* stmts_[kStmtCount] = {};
};

// One transaction, holding the store's lock. Rolled back on destruction
// unless committed. Every operation throws StoreError when SQLite fails.
class Transaction {
 public:
  explicit Transaction(Store& store);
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

  std::optional<StoredAnswer> FindAnswer(std::string_view principal, std::string_view key);
  void SaveAnswer(std::string_view principal, std::string_view key, const StoredAnswer& a, int64_t now);

  // Issued tokens by digest, with their expiry in Unix seconds.
  void SaveToken(std::string_view digest, std::string_view audience, int64_t expiresAt);
  std::optional<int64_t> TokenExpiry(std::string_view digest);
  void DropTokensExpiredBy(int64_t now);

  // Empties the state that requests made: every record and every answer
  // kept for an idempotency key. Issued tokens stay valid.
  void Reset();

 private:
  void listStart(std::string_view collection);
  const std::string_view* listNext();

  Store& store_;
  std::unique_lock<std::mutex> lock_;
  bool done_ = false;
  std::string_view row_;
};

}  // namespace zelk::gateway
