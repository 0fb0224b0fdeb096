#include "gateway/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A data file at path holding one record, doc at ("/c", "a").
void makeDataFile(const std::string& path, std::string_view doc) {
  auto s = open(path);
  Transaction tx(*s);
  tx.Insert("/c", "a", doc);
  tx.Commit();
}

TEST(GatewayStore, AFileKeepsTheStateAcrossOpenings) {
  TempDir dir;
  std::string path = dir.file("gw.db");
  makeDataFile(path, "{\"kept\":true}");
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

// Reads take connections of their own: they run while a write is open,
// beside each other, and a read of a data file sees the state committed
// when it began.
TEST(GatewayStore, ReadsRunBesideAnOpenWrite) {
  TempDir dir;
  for (const std::string& path : {std::string(), dir.file("gw.db")}) {
    SCOPED_TRACE(path.empty() ? "memory" : path);
    auto s = open(path);
    {
      Transaction w(*s);
      w.Insert("/c", "a", "{\"n\":1}");
      w.Commit();
    }
    Transaction w(*s);
    w.Insert("/c", "b", "{\"n\":2}");
    {
      // Before reads had connections of their own, this waited for the
      // write forever.
      Transaction r1(*s, Transaction::Mode::kRead);
      Transaction r2(*s, Transaction::Mode::kRead);
      EXPECT_EQ(r1.Get("/c", "a"), "{\"n\":1}");
      EXPECT_EQ(listOf(r2, "/c").front(), "{\"n\":1}");
      if (!path.empty()) {
        EXPECT_EQ(r1.Get("/c", "b"), std::nullopt);
        w.Commit();
        EXPECT_EQ(r1.Get("/c", "b"), std::nullopt);  // still the state it began with
        EXPECT_EQ(listOf(r2, "/c").size(), 1u);
      } else {
        w.Commit();
      }
      EXPECT_THROW(r1.Insert("/c", "z", "{}"), StoreError);
      EXPECT_EQ(r1.Get("/c", "a"), "{\"n\":1}");  // a row still in hand at the commit
      r2.Commit();
      r1.Commit();
    }
    // A read connection taken again sees what was committed since.
    Transaction r(*s, Transaction::Mode::kRead);
    EXPECT_EQ(r.Get("/c", "b"), "{\"n\":2}");
    EXPECT_EQ(listOf(r, "/c").size(), 2u);
  }
}

// A write is not held up by a listing under way, nor does it disturb it.
TEST(GatewayStore, AWriteBesideAListingUnderWay) {
  TempDir dir;
  for (const std::string& path : {std::string(), dir.file("gw.db")}) {
    SCOPED_TRACE(path.empty() ? "memory" : path);
    auto s = open(path);
    {
      Transaction w(*s);
      for (int i = 0; i < 500; ++i) w.Insert("/c", std::to_string(i), "{}");
      w.Commit();
    }
    Transaction r(*s, Transaction::Mode::kRead);
    size_t listed = 0;
    r.List("/c", [&](std::string_view) {
      if (listed++ != 10) return;
      for (int i = 0; i < 3; ++i) {
        Transaction w(*s);
        EXPECT_TRUE(w.Insert("/c", "new" + std::to_string(i), "{}"));
        EXPECT_TRUE(w.Insert("/d", "x" + std::to_string(i), "{}"));
        w.Update("/c", "3", "{\"updated\":true}");
        w.SaveToken("d" + std::to_string(i), "aud", 100);
        w.Commit();
      }
    });
    EXPECT_GE(listed, 500u);
    r.Commit();
  }
}

// Two stores in memory are two databases.
TEST(GatewayStore, EachStoreInMemoryIsItsOwn) {
  auto a = open();
  auto b = open();
  {
    Transaction w(*a);
    w.Insert("/c", "a", "{}");
    w.Commit();
  }
  Transaction r(*b, Transaction::Mode::kRead);
  EXPECT_EQ(r.Get("/c", "a"), std::nullopt);
}

// Makes a file or a folder read-only for this process while it lives: by
// its permissions, or for root, whom they do not stop, by the immutable
// attribute (refused where the file system or the process's capabilities
// do not allow it: ok() is false).
class ReadOnly {
 public:
  explicit ReadOnly(const std::string& path) : path_(path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    mode_ = st.st_mode & 07777;
    if (::geteuid() != 0) {
      ok_ = ::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0500 : 0400) == 0;
      chmoded_ = ok_;
      return;
    }
    ok_ = setImmutable(true);
  }
  ~ReadOnly() {
    if (chmoded_) ::chmod(path_.c_str(), mode_);
    if (ok_ && !chmoded_) setImmutable(false);
  }
  bool ok() const { return ok_; }

 private:
  bool setImmutable(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::string path_;
  mode_t mode_ = 0;
  bool ok_ = false;
  bool chmoded_ = false;
};

// A data file that could be read but not written is refused at once, with
// that reason, rather than answering every write with an error.
TEST(GatewayStore, AFileOrFolderThatCannotBeWrittenIsRefused) {
  TempDir dir;
  std::string path = dir.file("gw.db");
  makeDataFile(path, "{}");
  std::string before = ReadFileOrDie(path);
  struct Case {
    std::string readOnly;
    std::string why;
  };
  const Case cases[] = {
      {path, "data file " + path + " is not writable ("},
      {dir.path(), "data file " + path + " is in a folder that is not writable (" + dir.path() + ": "},
  };
  for (const Case& c : cases) {
    ReadOnly ro(c.readOnly);
    if (!ro.ok()) GTEST_SKIP() << "cannot make " << c.readOnly << " read-only here (as root: no immutable attribute)";
    auto s = Store::Open(path);
    ASSERT_FALSE(s) << c.readOnly;
    const std::string& msg = s.error().message;
    EXPECT_TRUE(msg.starts_with(c.why)) << msg;
    EXPECT_TRUE(msg.ends_with("; it was left untouched")) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
  EXPECT_EQ(ReadFileOrDie(path), before);
  EXPECT_NE(open(path), nullptr);  // writable again
}

TEST(GatewayStore, AFileInAMissingDirectoryIsOneLine) {
  auto s = Store::Open("/nonexistent-dir-zelk/gw.db");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("cannot create data file /nonexistent-dir-zelk/gw.db"), std::string::npos);
}

}  // namespace
}  // namespace zelk::gateway
