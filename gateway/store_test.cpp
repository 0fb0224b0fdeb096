#include "gateway/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace zelk::gateway {
namespace {

using zelk::testing::ReadFileOrDie;
using zelk::testing::TempDir;
using zelk::testing::WriteFileOrDie;

std::unique_ptr<Store> open(const std::string& path = "") {
  auto s = Store::Open(path);
  if (!s) ADD_FAILURE() << s.error().message;
  return s ? std::move(*s) : nullptr;
}

std::vector<std::string> listOf(Transaction& tx, std::string_view collection) {
  std::vector<std::string> out;
  tx.List(collection, [&](std::string_view doc) { out.emplace_back(doc); });
  return out;
}

TEST(GatewayStore, RecordsKeepTheirOrderAndTheirKeys) {
  auto s = open();
  Transaction tx(*s);
  EXPECT_TRUE(tx.Insert("/c", "b", "{\"n\":1}"));
  EXPECT_TRUE(tx.Insert("/c", "a", "{\"n\":2}"));
  EXPECT_TRUE(tx.Insert("/other", "a", "{\"n\":3}"));
  EXPECT_FALSE(tx.Insert("/c", "a", "{\"n\":4}"));  // taken: nothing changes
  tx.Update("/c", "b", "{\"n\":5}");                // keeps its place
  EXPECT_EQ(listOf(tx, "/c"), (std::vector<std::string>{"{\"n\":5}", "{\"n\":2}"}));
  EXPECT_EQ(tx.Get("/c", "a"), "{\"n\":2}");
  EXPECT_EQ(tx.Get("/c", "z"), std::nullopt);
  EXPECT_TRUE(tx.Remove("/c", "b"));
  EXPECT_FALSE(tx.Remove("/c", "b"));
  EXPECT_EQ(listOf(tx, "/c"), (std::vector<std::string>{"{\"n\":2}"}));
  // The one document of a path (id "") is not among its records.
  EXPECT_TRUE(tx.Insert("/c", "", "{\"doc\":true}"));
  EXPECT_EQ(listOf(tx, "/c").size(), 1u);
  EXPECT_EQ(tx.Get("/c", ""), "{\"doc\":true}");
  tx.Commit();
}

// Values are bound, never spliced into the statements.
TEST(GatewayStore, HostileTextIsStoredAsText) {
  auto s = open();
  const std::string evil = "x'); DROP TABLE records; --";
  {
    Transaction tx(*s);
    EXPECT_TRUE(tx.Insert(evil, evil, evil));
    EXPECT_TRUE(tx.Insert("/c", std::string("nul\0byte", 8), "{}"));
    tx.Commit();
  }
  Transaction tx(*s);
  EXPECT_EQ(tx.Get(evil, evil), evil);
  EXPECT_EQ(tx.Get("/c", std::string("nul\0byte", 8)), "{}");
  EXPECT_EQ(tx.Get("/c", "nul"), std::nullopt);
}

TEST(GatewayStore, UncommittedWorkIsRolledBack) {
  auto s = open();
  {
    Transaction tx(*s);
    tx.Insert("/c", "a", "{}");
  }
  Transaction tx(*s);
  EXPECT_EQ(tx.Get("/c", "a"), std::nullopt);
}

TEST(GatewayStore, AnswersAndTokens) {
  auto s = open();
  Transaction tx(*s);
  StoredAnswer a{"fp1", 201, "/c/a", "{\"id\":\"a\"}"};
  tx.SaveAnswer("token:1", "key-1", a, 1000);
  auto got = tx.FindAnswer("token:1", "key-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->fingerprint, "fp1");
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->location, "/c/a");
  EXPECT_EQ(got->body, "{\"id\":\"a\"}");
  EXPECT_FALSE(tx.FindAnswer("token:2", "key-1"));  // keys are per caller
  // A day later the answer is dropped when the next one is kept.
  tx.SaveAnswer("token:1", "key-2", a, 1000 + 24 * 3600 + 1);
  EXPECT_FALSE(tx.FindAnswer("token:1", "key-1"));

  tx.SaveToken("d1", "aud", 500);
  EXPECT_EQ(tx.TokenExpiry("d1"), 500);
  EXPECT_EQ(tx.TokenExpiry("d2"), std::nullopt);
  tx.DropTokensExpiredBy(500);
  EXPECT_EQ(tx.TokenExpiry("d1"), std::nullopt);
}

TEST(GatewayStore, AFileKeepsTheStateAcrossOpenings) {
  TempDir dir;
  std::string path = dir.file("gw.db");
  {
    auto s = open(path);
    Transaction tx(*s);
    tx.Insert("/c", "a", "{\"kept\":true}");
    tx.Commit();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto s = open(path);
  Transaction tx(*s);
  EXPECT_EQ(tx.Get("/c", "a"), "{\"kept\":true}");
}

TEST(GatewayStore, AnEmptyFileBecomesADataFile) {
  TempDir dir;
  std::string path = dir.file("empty.db");
  WriteFileOrDie(path, "");
  EXPECT_NE(open(path), nullptr);
}

// What is refused, with one line, and left byte for byte as it was.
TEST(GatewayStore, FilesThatAreNotOursOrDamagedAreRefusedAndLeftAlone) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string why;  // in the message
  };
  // Garbage.
  std::string garbage = dir.file("garbage.db");
  std::string junk(9000, 'x');
  WriteFileOrDie(garbage, junk);
  // Another program's SQLite database.
  std::string foreign = dir.file("foreign.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (t TEXT); INSERT INTO notes VALUES ('mine');", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // A gateway data file whose pages were overwritten.
  std::string damaged = dir.file("damaged.db");
  {
    auto s = open(damaged);
    Transaction tx(*s);
    for (int i = 0; i < 200; ++i) tx.Insert("/c", std::to_string(i), std::string(300, 'r'));
    tx.Commit();
  }
  {
    // Fold the write-ahead log in, then spoil the second page onwards.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(damaged.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::string bytes = ReadFileOrDie(damaged);
    ASSERT_GT(bytes.size(), 8192u);
    for (size_t i = 4096; i < 8192; ++i) bytes[i] = static_cast<char>(0xA5);
    WriteFileOrDie(damaged, bytes);
  }
  const Case cases[] = {
      {garbage, "is not a zelk-gateway data file"},
      {foreign, "holds another SQLite database"},
      {damaged, "is damaged"},
      {dir.path(), "is not a regular file"},
  };
  for (const Case& c : cases) {
    std::string before = c.name == dir.path() ? "" : ReadFileOrDie(c.name);
    auto s = Store::Open(c.name);
    ASSERT_FALSE(s) << c.name;
    const std::string& msg = s.error().message;
    EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.name), std::string::npos) << msg;
    EXPECT_NE(msg.find("left untouched"), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    if (c.name != dir.path()) {
      EXPECT_EQ(ReadFileOrDie(c.name), before) << c.name;
    }
  }
}

TEST(GatewayStore, AFileInAMissingDirectoryIsOneLine) {
  auto s = Store::Open("/nonexistent-dir-zelk/gw.db");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("cannot create data file /nonexistent-dir-zelk/gw.db"), std::string::npos);
}

}  // namespace
}  // namespace zelk::gateway
