/*
 * Tests for the credential store: saving, reading, replacing and deleting records in a JSON file
 * under a temporary directory, with a fake environment whose clock dates each record. The
 * StoreTest fixture gives each test its own TempDir, FakeEnv and Store, and most tests compare the
 * raw file bytes as well as what List and Get return. Failures are injected by passing a wrapping
 * FileSystem to saveOn, deleteOn, getOn and listOn, which take the file system as their first
 * argument while Save, Delete, Get and List do not. Locking is simulated by a FileSystem whose
 * lock is always held, optionally while another Store keeps saving, and DefaultStore is checked
 * against environment variables per platform.
 */
#include "cli/internal/auth/store.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "cli/internal/platform/fs.h"
#include "tests/support/fake_env.h"
#include "tests/support/process.h"
#if defined(_WIN32)
#include "cli/internal/platform/win32.h"
#endif

namespace zelk::auth {
namespace {

using platform::ParseRFC3339;
using testing::ReadFileOrDie;
using testing::TempDir;
using testing::WriteFileOrDie;

// Parses RFC 3339 text. On failure it records a non-fatal failure naming the text and returns a
// zero Timestamp, so the test goes on and fails later on the value.
Timestamp at(std::string_view text) {
  auto t = ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : Timestamp{};
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
// bits, so a directory compares equal to 0700 and not to S_IFDIR|0700.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Owner-only: the mode on POSIX; on Windows, which has no mode bits, the
// protected access list that grants the current user alone.
// Under Wine, which keeps no access lists on the Linux file system, the
// list cannot be read back: the caller says so by skipping at its end.
void expectOwnerOnly(const std::string& path, [[maybe_unused]] mode_t mode) {
#if defined(_WIN32)
  // Returns without checking, because the access list cannot be read back there. The caller skips
  // at its own end so that its other checks still run.
  if (platform::win32::RunningUnderWine()) return;
  auto r = platform::win32::IsOwnerOnly(path);
  // ASSERT_TRUE in a void helper returns only from this helper, not from the calling test.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r) << path;
#else
  // On POSIX the mode alone shows owner-only access.
  EXPECT_EQ(modeOf(path), mode) << path;
#endif
}

// A credential that passes validation: human-interactive needs only a name, a profile and a bearer
// token that is not blank.
Credential human(std::string name, std::string token = "tok") {
  Credential c;
  c.Name = std::move(name);
  c.Kind = "human-interactive";
  c.Profile = "prod-intl";
  c.BearerToken = std::move(token);
  return c;
}

// A valid service-user credential. Account id, both key parts and NoConsoleAccess == true are each
// required for this kind, as the Validation cases show.
Credential serviceUser(std::string name) {
  Credential c;
  c.Name = std::move(name);
  c.Kind = "service-user";
  c.Profile = "local";
  c.AccountID = "acct";
  c.AccessKeyID = "AKID";
  c.SecretAccessKey = "sak";
  c.NoConsoleAccess = true;
  return c;
}

// Each test gets a fresh temporary directory, so the credential file starts out missing.
class StoreTest : public ::testing::Test {
 protected:
  // A fixed clock makes the created_at and updated_at values in the expected file text
  // deterministic.
  StoreTest() { env.now = at("2024-06-01T10:00:00Z"); }
  std::string file() const { return ReadFileOrDie(store.Path); }
  bool exists(const std::string& p) const { return std::filesystem::exists(p); }
  // Names in List order, which sorts by name bytes. On an error it records a failure and returns
  // an empty vector.
  std::vector<std::string> names() {
    auto list = store.List();
    EXPECT_TRUE(list.ok()) << list.error().message;
    std::vector<std::string> out;
    if (list.ok()) {
      for (const auto& c : *list) out.push_back(c.Name);
    }
    return out;
  }
  // Writes the file directly, bypassing the store (no lock, no mode change), to stand for a
  // hand-edited file; the directory has to be made first.
  void writeFile(const std::string& content) {
    std::filesystem::create_directories(tmp.file("home/zelk"));
    WriteFileOrDie(store.Path, content);
  }

  // Members are initialized in declaration order, so tmp and env exist before store is built from
  // tmp.file(...) and env. Store keeps a reference to env (DefaultStoreTest checks &s->Env), so
  // env must also outlive it.
  TempDir tmp;
  zelk::testing::FakeEnv env;  // the clock the store dates its records by
  Store store{tmp.file("home/zelk/credentials.json"), env};
};

// With umask 022 a plain create would give 0755 directories and a 0644 file, so seeing 0700 and
// 0600 shows the store sets its modes itself. The umask is put back right after the save.
TEST_F(StoreTest, FirstSaveCreatesDirectoryAndFileWithTheirModesAndLayout) {
  mode_t old = ::umask(022);
  Credential c = human("ops", "bearer<&>");
  c.SessionContextID = "ctx\xe2\x80\xa8\"\\";
  ASSERT_FALSE(store.Save(c));
  ::umask(old);
  // The store creates both the missing parent and its own directory as owner-only, not only the
  // last one.
  expectOwnerOnly(tmp.file("home"), 0700u);
  expectOwnerOnly(tmp.file("home/zelk"), 0700u);
  expectOwnerOnly(store.Path, 0600u);
  EXPECT_EQ(file(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"credentials\": [\n"
            "    {\n"
            "      \"name\": \"ops\",\n"
            "      \"kind\": \"human-interactive\",\n"
            "      \"profile\": \"prod-intl\",\n"
            "      \"created_at\": \"2024-06-01T10:00:00Z\",\n"
            "      \"updated_at\": \"2024-06-01T10:00:00Z\",\n"
            "      \"bearer_token\": \"bearer\\u003c\\u0026\\u003e\",\n"
            "      \"session_context_id\": \"ctx\\u2028\\\"\\\\\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
#if defined(_WIN32)
  // The skip comes last, so the exact-layout check above still counts under Wine.
  if (platform::win32::RunningUnderWine()) {
    GTEST_SKIP() << "layout checked; the owner-only access list cannot be read back under Wine, which keeps "
                    "no access lists on the Linux file system";
  }
#endif
}

// Every member set to something non-empty fixes the full member order of a written record.
TEST_F(StoreTest, EveryMemberInOrder) {
  Credential c;
  c.Name = "all";
  c.Kind = "service-user";
  c.Profile = "local";
  c.BearerToken = "b";
  c.SessionContextID = "s";
  // Spaces around a value are not trimmed on save or on read.
  c.AccountID = " acct ";  // stored with its spaces
  c.AccessKeyID = "k";
  c.SecretAccessKey = "x";
  c.SessionToken = "t";
  c.SubjectTokenFile = "f";
  c.Audience = "a";
  c.NoConsoleAccess = true;
  ASSERT_FALSE(store.Save(c));
  EXPECT_EQ(file(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"credentials\": [\n"
            "    {\n"
            "      \"name\": \"all\",\n"
            "      \"kind\": \"service-user\",\n"
            "      \"profile\": \"local\",\n"
            "      \"created_at\": \"2024-06-01T10:00:00Z\",\n"
            "      \"updated_at\": \"2024-06-01T10:00:00Z\",\n"
            "      \"bearer_token\": \"b\",\n"
            "      \"session_context_id\": \"s\",\n"
            "      \"account_id\": \" acct \",\n"
            "      \"access_key_id\": \"k\",\n"
            "      \"secret_access_key\": \"x\",\n"
            "      \"session_token\": \"t\",\n"
            "      \"subject_token_file\": \"f\",\n"
            "      \"audience\": \"a\",\n"
            "      \"no_console_access\": true\n"
            "    }\n"
            "  ]\n"
            "}\n");
  auto got = store.Get("all");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->AccountID, " acct ");
  EXPECT_EQ(got->SessionToken, "t");
  // A credential saved with a zero CreatedAt is dated by the clock.
  EXPECT_EQ(got->CreatedAt, env.now);
}

// Replacing a name keeps the record's place in the file and its CreatedAt, and takes UpdatedAt
// from the clock.
TEST_F(StoreTest, SecondSaveKeepsPositionAndCreationTime) {
  ASSERT_FALSE(store.Save(human("default", "one")));
  ASSERT_FALSE(store.Save(human("other")));
  env.now = at("2024-06-01T10:05:00Z");
  ASSERT_FALSE(store.Save(human("default", "two")));
  auto list = store.List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // List sorts by name, so "default" comes before "other" at index 0.
  const Credential& d = (*list)[0];
  EXPECT_EQ(d.BearerToken, "two");
  EXPECT_EQ(platform::FormatRFC3339(d.CreatedAt), "2024-06-01T10:00:00Z");
  EXPECT_EQ(platform::FormatRFC3339(d.UpdatedAt), "2024-06-01T10:05:00Z");
  // List sorts, so the file text is searched directly to show the record stayed in front.
  EXPECT_LT(file().find("\"default\""), file().find("\"other\""));

  // A creation time passed in stays.
  Credential c = human("default");
  // A non-zero CreatedAt on the credential passed in wins over the stored one, and its offset is
  // written as given.
  c.CreatedAt = at("2020-01-01T00:00:00+02:00");
  ASSERT_FALSE(store.Save(c));
  EXPECT_NE(file().find("\"created_at\": \"2020-01-01T00:00:00+02:00\""), std::string::npos);

  // Deleted and saved again: a new creation time.
  ASSERT_TRUE(*store.Delete("default"));
  env.now = at("2024-06-02T00:00:00Z");
  ASSERT_FALSE(store.Save(human("default")));
  // After the delete there is no earlier record to inherit from, so CreatedAt is the clock again.
  EXPECT_EQ(store.Get("default")->CreatedAt, env.now);
}

// The clock reading is converted to UTC and the fraction dropped: 10:15:30.987 at +09:00 is
// written as 01:15:30Z, for both times.
TEST_F(StoreTest, ClockReadingIsStoredAsUTCWholeSeconds) {
  env.now = at("2024-06-01T10:15:30.987+09:00");
  ASSERT_FALSE(store.Save(human("x")));
  EXPECT_NE(file().find("\"created_at\": \"2024-06-01T01:15:30Z\",\n      \"updated_at\": \"2024-06-01T01:15:30Z\""),
            std::string::npos)
      << file();
}

// "a" is saved twice, so the second save replaces it and four names remain. Sorting by bytes puts
// "Zed" first, since 'Z' (0x5A) is below 'a' (0x61), and "a" before its extension "ab".
TEST_F(StoreTest, FileOrderIsFirstSaveOrderAndListSortsByBytes) {
  for (const char* n : {"b", "a", "Zed", "ab", "a"}) ASSERT_FALSE(store.Save(human(n)));
  auto raw = file();
  EXPECT_LT(raw.find("\"b\""), raw.find("\"a\""));
  EXPECT_LT(raw.find("\"a\""), raw.find("\"Zed\""));
  EXPECT_EQ(names(), (std::vector<std::string>{"Zed", "a", "ab", "b"}));
}

// A missing file reads as an empty list; Delete reports false without creating the directory or a
// lock file.
TEST_F(StoreTest, MissingFile) {
  EXPECT_EQ(names(), std::vector<std::string>{});
  auto got = store.Get("default");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "credential \"default\" not found");
  auto deleted = store.Delete("default");
  ASSERT_TRUE(deleted.ok());
  EXPECT_FALSE(*deleted);
  EXPECT_FALSE(exists(tmp.file("home")));  // nothing created
}

// Names match byte for byte: no trimming and no case folding.
TEST_F(StoreTest, GetIsExact) {
  ASSERT_FALSE(store.Save(human("default")));
  auto got = store.Get(" default");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "credential \" default\" not found");
  EXPECT_FALSE(store.Get("Default").ok());
  EXPECT_TRUE(store.Get("default").ok());
}

// The modification time is set back a year so that any rewrite, even with identical bytes, would
// show.
TEST_F(StoreTest, DeleteAbsentLeavesFileAndDeleteLastLeavesEmptyList) {
  ASSERT_FALSE(store.Save(human("only")));
  const std::string before = file();
  // A year back (a zero time would mean "leave unchanged" to Windows).
  const auto old = std::filesystem::last_write_time(store.Path) - std::chrono::hours(24 * 365);
  std::filesystem::last_write_time(store.Path, old);
  // Deleting an absent name returns false and leaves both content and modification time untouched.
  EXPECT_FALSE(*store.Delete("other"));
  EXPECT_EQ(file(), before);
  EXPECT_EQ(std::filesystem::last_write_time(store.Path), old);

  // Deleting the last record keeps the file with an empty array rather than removing it.
  EXPECT_TRUE(*store.Delete("only"));
  EXPECT_EQ(file(), "{\n  \"version\": 1,\n  \"credentials\": []\n}\n");
}

// With a name repeated by hand, Get returns the first in file order and Save replaces only that
// one, in place. Delete removes every record of the name, so only "mid" is left.
TEST_F(StoreTest, HandEditedDuplicates) {
  writeFile(R"({"version":1,"credentials":[
    {"name":"dup","kind":"human-interactive","profile":"local","bearer_token":"first"},
    {"name":"mid","kind":"human-interactive","profile":"local","bearer_token":"m"},
    {"name":"dup","kind":"human-interactive","profile":"local","bearer_token":"second"}]})");
  EXPECT_EQ(store.Get("dup")->BearerToken, "first");
  ASSERT_FALSE(store.Save(human("dup", "third")));
  auto raw = file();
  EXPECT_EQ(raw.find("first"), std::string::npos);
  EXPECT_LT(raw.find("third"), raw.find("\"mid\""));
  EXPECT_LT(raw.find("\"mid\""), raw.find("second"));
  EXPECT_TRUE(*store.Delete("dup"));
  EXPECT_EQ(names(), std::vector<std::string>{"mid"});
}

// The version read is written back. Absent, null or zero becomes 1, and any other 64-bit integer,
// negative or the maximum, is kept. A top-level null reads like an empty object.
TEST_F(StoreTest, VersionIsKept) {
  struct Case {
    std::string content;
    std::string version;
  } cases[] = {
      {R"({"credentials":[]})", "1"},
      {R"({"version":null})", "1"},
      {R"({"version":0})", "1"},
      {R"({"version":7})", "7"},
      {R"({"version":-3})", "-3"},
      {R"({"version":9223372036854775807})", "9223372036854775807"},
      {"null", "1"},
  };
  for (const auto& c : cases) {
    writeFile(c.content);
    ASSERT_FALSE(store.Save(human("x"))) << c.content;
    // 17 is the 15 characters of the opening brace, newline, two spaces, "version", colon and
    // space, plus the two of ",\n" after the number.
    EXPECT_EQ(file().substr(0, 17 + c.version.size()), "{\n  \"version\": " + c.version + ",\n") << c.content;
  }
}

// Member names match without regard to case, including Unicode folding (the Kelvin sign folds to
// k); the later of two matches wins, and unknown members are skipped. A null array entry reads as
// an all-empty record, which is why five records come from five entries.
TEST_F(StoreTest, ReadingIsTolerant) {
  writeFile(R"({
    "Version": 2, "extra": {"deep": [1, 2, {"x": null}]},
    "CREDENTIALS": [
      {"NAME": "folded", "Kind": "human-interactive", "profile": "local", "bearer_token": "t",
       "\u212aind": "kelvin-sign-folds-and-the-later-wins", "unknown": 5,
       "created_at": "2020-02-29T12:00:00.120+05:30", "updated_at": "2021-01-01T00:00:00-00:00"},
      {"name": "nulls", "kind": null, "profile": null, "created_at": null, "no_console_access": null},
      {"Name": "loser", "name": "exact", "kind": "k", "kind": "last-wins"},
      {"name": "raw)" "\xff\xfe" R"("},
      null
    ]
  })");
  auto list = store.List();
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 5u);
  // Sorted by name: "", "exact", "folded", "nulls", "raw.."
  EXPECT_EQ((*list)[0].Name, "");
  EXPECT_EQ((*list)[1].Name, "exact");
  EXPECT_EQ((*list)[1].Kind, "last-wins");
  const Credential& f = (*list)[2];
  EXPECT_EQ(f.Name, "folded");
  EXPECT_EQ(f.Kind, "kelvin-sign-folds-and-the-later-wins");
  EXPECT_EQ(f.Profile, "local");
  // The fraction .120 is written with trailing zeros trimmed and the offset kept.
  EXPECT_EQ(platform::FormatRFC3339(f.CreatedAt), "2020-02-29T12:00:00.12+05:30");
  // An offset of -00:00 reads as UTC and is written as Z.
  EXPECT_EQ(platform::FormatRFC3339(f.UpdatedAt), "2021-01-01T00:00:00Z");
  const Credential& n = (*list)[3];
  EXPECT_EQ(n.Kind, "");
  EXPECT_TRUE(n.CreatedAt.IsZero());
  EXPECT_FALSE(n.NoConsoleAccess);
  // Bytes that are not UTF-8 are returned by List as they were in the file.
  EXPECT_EQ((*list)[4].Name, "raw\xff\xfe");

  // A save writes the other records back with their offsets and fractions,
  // and the version read.
  ASSERT_FALSE(store.Save(human("new")));
  auto raw = file();
  // 18 is the 17 characters of the version line plus the one digit of "2".
  EXPECT_EQ(raw.substr(0, 18), "{\n  \"version\": 2,\n");
  EXPECT_NE(raw.find("\"created_at\": \"2020-02-29T12:00:00.12+05:30\""), std::string::npos);
  EXPECT_NE(raw.find("\"updated_at\": \"2021-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(raw.find("\"created_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  // Unknown members are dropped when the file is written back.
  EXPECT_EQ(raw.find("unknown"), std::string::npos);
}

// A null member counts as absent, so it neither clears an earlier value nor replaces a list read
// before it.
TEST_F(StoreTest, MembersAreReadInOrderAndANullChangesNothing) {
  writeFile(R"({"version": 7, "VERSION": null,
    "credentials": [{"name": "a", "kind": "human-interactive", "profile": "local", "bearer_token": "tok",
                     "Bearer_Token": null, "NAME": null, "created_at": "2020-01-01T00:00:00Z", "CREATED_AT": null,
                     "no_console_access": true, "No_Console_Access": null}],
    "Credentials": null})");
  auto got = store.Get("a");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->BearerToken, "tok");
  EXPECT_EQ(got->Kind, "human-interactive");
  EXPECT_EQ(platform::FormatRFC3339(got->CreatedAt), "2020-01-01T00:00:00Z");
  EXPECT_TRUE(got->NoConsoleAccess);
  // A save keeps the version and the other record as they were read.
  ASSERT_FALSE(store.Save(human("b")));
  EXPECT_EQ(file().substr(0, 18), "{\n  \"version\": 7,\n");
  EXPECT_EQ(store.Get("a")->BearerToken, "tok");

  // Of two members that are not null, the later one counts, whatever its
  // letter case; a later list replaces an earlier one whole.
  writeFile(R"({"credentials": [{"name": "a"}], "CREDENTIALS": [{"name": "b", "Name": "c", "kind": "x", "KIND": "y"}]})");
  auto list = store.List();
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "c");
  EXPECT_EQ((*list)[0].Kind, "y");
}

// A file that cannot be read gives the same message from all four operations, with the path as
// prefix. Messages give the place and the expected token but never quote the content, so a token
// such as the one in the missing-comma case is not repeated.
TEST_F(StoreTest, BadFilesAreReportedAndNeverOverwritten) {
  struct Case {
    std::string content;
    std::string what;
  } cases[] = {
      // The place and what was expected there, never the text itself.
      {"", "invalid JSON: incomplete JSON at line 1, column 1 (expected a value)"},
      {"\n", "invalid JSON: incomplete JSON at line 2, column 1 (expected a value)"},
      {"not json", "invalid JSON: syntax error at line 1, column 1 (expected null)"},
      {R"({"version":1,"credentials":[{"name":"a")",
       "invalid JSON: incomplete JSON at line 1, column 40 (expected ',' or '}')"},
      {R"({"version":1} {})", "invalid JSON: extra data at line 1, column 15 (expected the end of the text)"},
      {"{\n  \"version\": 1,\n  \"credentials\": [\n    {\"name\": \"a\" \"bearer_token\": \"s3cr3t\"}\n  ]\n}\n",
       "invalid JSON: syntax error at line 4, column 18 (expected ',' or '}')"},
      // An escape of half a surrogate pair is JSON; it reads as U+FFFD.
      {R"({"version":"\ud83d"})", "version: expected an integer"},
      {"[]", "top level: expected an object"},
      {"\"text\"", "top level: expected an object"},
      {R"({"version":"1"})", "version: expected an integer"},
      {R"({"version":1.0})", "version: expected an integer"},
      {R"({"version":1e2})", "version: expected an integer"},
      {R"({"version":9223372036854775808})", "version: expected an integer"},
      {R"({"credentials":{}})", "credentials: expected an array"},
      {R"({"credentials":[{"name":"a"}, 5]})", "credentials[1]: expected an object"},
      {R"({"credentials":[{"name":"a"}, {"name":1}]})", "credentials[1].name: expected a string"},
      {R"({"credentials":[{"Bearer_Token":["secret-in-wrong-type"]}]})",
       "credentials[0].bearer_token: expected a string"},
      {R"({"credentials":[{"no_console_access":"true"}]})", "credentials[0].no_console_access: expected a boolean"},
      {R"({"credentials":[{"created_at":0}]})", "credentials[0].created_at: expected a string"},
      // A member of the wrong type fails wherever it stands, before or after
      // one of the same name.
      {R"({"credentials":[{"name":5,"NAME":"a"}]})", "credentials[0].name: expected a string"},
      {R"({"credentials":[{"name":"a","Name":5}]})", "credentials[0].name: expected a string"},
      {R"({"version":"7","VERSION":7})", "version: expected an integer"},
      {R"({"credentials":[],"Credentials":5})", "credentials: expected an array"},
      {R"({"credentials":[{"created_at":"2024-06-01T10:00:00Z","Created_At":1}]})",
       "credentials[0].created_at: expected a string"},
      {R"({"credentials":[{"no_console_access":true,"NO_CONSOLE_ACCESS":"false"}]})",
       "credentials[0].no_console_access: expected a boolean"},
      {R"({"credentials":[{"updated_at":"2024-06-01 10:00:00Z"}]})", "credentials[0].updated_at: no RFC 3339 text"},
      {R"({"credentials":[{"created_at":"2023-02-29T00:00:00Z"}]})", "credentials[0].created_at: no RFC 3339 text"},
      {std::string(20000, '[') + std::string(20000, ']'), "invalid JSON: too deep at line 1, column 10001"},
  };
  // Only the first 80 characters go into the trace, since the deepest case is 40000 bytes long.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 80));
    writeFile(c.content);
    // Every case shares one format: "credential file ", the path, then the description.
    const std::string want = "credential file " + store.Path + ": " + c.what;
    auto list = store.List();
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message, want);
    auto got = store.Get("a");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, want);
    auto saved = store.Save(human("a"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->message, want);
    auto deleted = store.Delete("a");
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message, want);
    // Compared after Save and Delete both ran, this shows neither replaced the unreadable file.
    EXPECT_EQ(file(), c.content);
  }
}

// A directory at the path gives the read error itself, without the "credential file" prefix, and
// nothing is created inside it.
TEST_F(StoreTest, PathThatIsADirectory) {
  std::filesystem::create_directories(store.Path);
  const std::string want = "read " + store.Path + ": is a directory";
  EXPECT_EQ(store.List().error().message, want);
  EXPECT_EQ(store.Save(human("a"))->message, want);
  EXPECT_EQ(store.Delete("a").error().message, want);
  EXPECT_TRUE(std::filesystem::is_empty(store.Path));
}

// Modes on an existing file and directory are kept by later saves and deletes rather than reset to
// 0600 and 0700.
TEST_F(StoreTest, ExistingModeIsKept) {
#if defined(_WIN32)
  // Windows: the access lists of a directory and a file made by hand (the
  // ones their parent passes on) are kept by every save and delete.
  std::filesystem::create_directories(platform::win32::Widen(tmp.file("home/zelk")));
  WriteFileOrDie(store.Path, "{}");
  ASSERT_FALSE(store.Save(human("a")));
  ASSERT_FALSE(store.Save(human("b")));
  ASSERT_TRUE(*store.Delete("a"));
  if (platform::win32::RunningUnderWine()) {
    GTEST_SKIP() << "access lists cannot be read back under Wine, which keeps none on the Linux file system";
  }
  for (const std::string& p : {store.Path, tmp.file("home/zelk")}) {
    auto r = platform::win32::IsOwnerOnly(p);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r) << p;
  }
  // Ends the Windows variant so the POSIX part below does not run.
  return;
#endif
  ASSERT_FALSE(store.Save(human("a")));
  ::chmod(store.Path.c_str(), 0640);
  ::chmod(tmp.file("home/zelk").c_str(), 0750);
  ASSERT_FALSE(store.Save(human("b")));
  ASSERT_TRUE(*store.Delete("a"));
  EXPECT_EQ(modeOf(store.Path), 0640u);
  EXPECT_EQ(modeOf(tmp.file("home/zelk")), 0750u);
}

// Validation reports one error and checks in order: name, then profile, then the kind's own
// fields. Blank means Unicode whitespace, such as the ideographic space, a no-break space, \v or
// \r\n. A blank name is reported even when the profile is empty, and an empty profile before an
// unknown kind. The kind is matched exactly, and its quoted text escapes a newline.
TEST_F(StoreTest, Validation) {
  auto with = [](auto edit) {
    Credential c = serviceUser("n");
    edit(c);
    return c;
  };
  struct Case {
    Credential c;
    // An empty err means Save must succeed.
    std::string err;  // empty: valid
  } cases[] = {
      {with([](Credential& c) { c.Name = " \t\n\u3000"; }), "credential name is required"},
      {with([](Credential& c) { c.Name = ""; c.Profile = ""; }), "credential name is required"},
      {with([](Credential& c) { c.Profile = "\u00a0"; }), "profile is required"},
      {with([](Credential& c) { c.Profile = ""; c.Kind = "bogus"; }), "profile is required"},
      {with([](Credential& c) { c.AccountID = "   "; }), "account id is required for service-user credentials"},
      {with([](Credential& c) { c.AccountID = ""; c.AccessKeyID = ""; }),
       "account id is required for service-user credentials"},
      {with([](Credential& c) { c.AccessKeyID = ""; }),
       "access key id and secret access key are required for service-user credentials"},
      {with([](Credential& c) { c.SecretAccessKey = "\v"; }),
       "access key id and secret access key are required for service-user credentials"},
      {with([](Credential& c) { c.NoConsoleAccess = false; }),
       "service-user credentials must preserve no-console-access"},
      {with([](Credential& c) { c.Kind = "human-interactive"; }),
       "bearer token is required for human-interactive credentials"},
      {with([](Credential& c) { c.Kind = "human-interactive"; c.BearerToken = "\r\n"; }),
       "bearer token is required for human-interactive credentials"},
      {with([](Credential& c) { c.Kind = "workload-identity"; c.Audience = "a"; }),
       "subject token file is required for workload-identity credentials"},
      {with([](Credential& c) { c.Kind = "workload-identity"; c.SubjectTokenFile = "f"; }),
       "audience is required for workload-identity credentials"},
      {with([](Credential& c) { c.Kind = "Service-User"; }), "unknown credential kind \"Service-User\""},
      {with([](Credential& c) { c.Kind = " service-user"; }), "unknown credential kind \" service-user\""},
      {with([](Credential& c) { c.Kind = ""; }), "unknown credential kind \"\""},
      {with([](Credential& c) { c.Kind = "x\ny"; }), "unknown credential kind \"x\\ny\""},
      {with([](Credential&) {}), ""},
      {with([](Credential& c) { c.AccountID = " a "; c.Profile = "not-a-profile"; c.BearerToken = "extra"; }), ""},
      {with([](Credential& c) { c.Kind = "human-interactive"; c.BearerToken = "t"; c.NoConsoleAccess = false; }), ""},
      {with([](Credential& c) {
         c.Kind = "workload-identity";
         c.SubjectTokenFile = "rel/f";
         c.Audience = "a";
       }),
       ""},
  };
  // A missing error maps to "", so success compares equal to the empty err.
  for (const auto& c : cases) {
    auto e = store.Save(c.c);
    EXPECT_EQ(e ? e->message : "", c.err);
  }
  // Nothing is read or written for an invalid credential.
  TempDir other;
  Store s{other.file("never/credentials.json"), env};
  EXPECT_TRUE(s.Save(with([](Credential& c) { c.Name = ""; })));
  EXPECT_FALSE(exists(other.file("never")));
}

// Public copies the non-secret fields and turns each secret into a presence flag. A flag tests for
// emptiness only, so a secret of one space counts as present, unlike validation. PublicList keeps
// the input order ("b" before "a") instead of sorting.
TEST(PublicTest, PresenceFlagsTestEmptinessAndSecretsStayOut) {
  Credential c = serviceUser("n");
  c.SecretAccessKey = " ";
  c.SessionContextID = "ctx";
  c.CreatedAt = *ParseRFC3339("2024-01-01T00:00:00Z");
  PublicCredential p = Public(c);
  EXPECT_EQ(p.Name, "n");
  EXPECT_EQ(p.Kind, "service-user");
  EXPECT_EQ(p.Profile, "local");
  EXPECT_EQ(p.CreatedAt, c.CreatedAt);
  EXPECT_EQ(p.SessionContextID, "ctx");
  EXPECT_EQ(p.AccountID, "acct");
  EXPECT_EQ(p.AccessKeyID, "AKID");
  EXPECT_TRUE(p.NoConsoleAccess);
  EXPECT_TRUE(p.HasSecret);
  EXPECT_FALSE(p.HasBearerToken);
  EXPECT_FALSE(p.HasSessionToken);
  c.BearerToken = "b";
  c.SessionToken = "s";
  c.SecretAccessKey = "";
  p = Public(c);
  EXPECT_TRUE(p.HasBearerToken);
  EXPECT_TRUE(p.HasSessionToken);
  EXPECT_FALSE(p.HasSecret);

  EXPECT_TRUE(PublicList({}).empty());
  auto list = PublicList({human("b"), human("a")});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "b");
  EXPECT_EQ(list[1].Name, "a");
}

// Makes one chosen operation of the real file system fail.
class FailingFileSystem : public platform::FileSystem {
 public:
  // kNone fails nothing; each other value fails exactly one operation with a fixed message that
  // the store must pass on unchanged.
  enum class Op { kNone, kRead, kMakeDirs, kReplace, kLock };
  explicit FailingFileSystem(Op op) : op_(op) {}
  platform::Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes) override {
    if (op_ == Op::kRead) return platform::Error{"read " + path + ": input/output error"};
    return real_.ReadFile(path, maxBytes);
  }
  platform::Status MakeDirs(const std::string& path, uint32_t mode) override {
    if (op_ == Op::kMakeDirs) return platform::Error{"mkdir " + path + ": permission denied"};
    return real_.MakeDirs(path, mode);
  }
  platform::Status ReplaceFile(const std::string& path, std::string_view data, uint32_t mode) override {
    if (op_ == Op::kReplace) return platform::Error{"write " + path + ": no space left on device"};
    return real_.ReplaceFile(path, data, mode);
  }
  void RemoveStaleTemporaries(const std::string& path) override { real_.RemoveStaleTemporaries(path); }
  platform::Result<std::optional<platform::FileLock>> LockExclusive(const std::string& path, uint32_t mode,
                                                                    std::chrono::milliseconds wait) override {
    if (op_ == Op::kLock) return platform::Error{"lock " + path + ": no locks available"};
    return real_.LockExclusive(path, mode, wait);
  }

 private:
  Op op_;
  // Every call that is not made to fail goes to the real file system, so the temporary directory
  // is really read and written.
  platform::FileSystem& real_ = platform::RealFileSystem();
};

// One record is saved first, so a failing Delete of "keep" has something it would have to write.
TEST_F(StoreTest, FileSystemFailuresAreReturnedAndLeaveTheFile) {
  ASSERT_FALSE(store.Save(human("keep")));
  const std::string before = file();
  using Op = FailingFileSystem::Op;
  struct Case {
    Op op;
    std::string err;
  } cases[] = {
      {Op::kRead, "read " + store.Path + ": input/output error"},
      {Op::kMakeDirs, "mkdir " + platform::DirPath(store.Path) + ": permission denied"},
      {Op::kReplace, "write " + store.Path + ": no space left on device"},
      {Op::kLock, "lock " + store.Path + ".lock: no locks available"},
  };
  for (const auto& c : cases) {
    FailingFileSystem fs(c.op);
    auto saved = saveOn(fs, store, human("new"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->message, c.err);
    // Only Save is checked against a failing MakeDirs.
    if (c.op != Op::kMakeDirs) {
      auto deleted = deleteOn(fs, store, "keep");
      ASSERT_FALSE(deleted.ok());
      EXPECT_EQ(deleted.error().message, c.err);
    }
    // After each injected failure the file still holds its bytes from before.
    EXPECT_EQ(file(), before);
  }
  FailingFileSystem reads(Op::kRead);
  // Get and List only read, so only the read failure is checked for them.
  EXPECT_EQ(getOn(reads, store, "keep").error().message, cases[0].err);
  EXPECT_EQ(listOn(reads, store).error().message, cases[0].err);
}

// A year the text format cannot hold fails the whole write, and the message names the new record's
// index: credentials[1], since it would follow "keep".
TEST_F(StoreTest, TimestampsThatRFC3339CannotHoldFailTheWrite) {
  ASSERT_FALSE(store.Save(human("keep")));
  const std::string before = file();
  env.now.unixSeconds = 253402300800;  // year 10000
  auto e = store.Save(human("late"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message, "credential file " + store.Path + ": credentials[1].created_at: year outside of 0000 to 9999");
  EXPECT_EQ(file(), before);
}

// A leftover with the store's temporary prefix is removed by the next write; files that only look
// temporary are left alone, and the lock file remains after the save.
TEST_F(StoreTest, StaleTemporariesAreRemovedByTheNextWrite) {
  ASSERT_FALSE(store.Save(human("a")));
  WriteFileOrDie(store.Path + ".zelk-tmp-0f1e2d3c4b5a6978", "half a fi");
  // Files of the user's that merely look temporary are no business of ours.
  WriteFileOrDie(store.Path + ".tmp-mine01", "mine");
  WriteFileOrDie(store.Path + ".tmp-AbC123", "mine too");
  ASSERT_FALSE(store.Save(human("b")));
  EXPECT_FALSE(exists(store.Path + ".zelk-tmp-0f1e2d3c4b5a6978"));
  EXPECT_EQ(ReadFileOrDie(store.Path + ".tmp-mine01"), "mine");
  EXPECT_EQ(ReadFileOrDie(store.Path + ".tmp-AbC123"), "mine too");
  EXPECT_TRUE(exists(store.Path + ".lock"));
}

#if defined(_WIN32)
// On Windows a non-empty ZELK_CLI_HOME is normalized, with forward slashes becoming backslashes,
// but not trimmed. When it is empty, %AppData%\zelk is used, and an empty or missing %AppData% is
// an error.
TEST(DefaultStoreTest, LocationOnWindows) {
  struct Case {
    const char* home;
    const char* appData;
    std::string want;  // path, or the error
    bool ok;
  } cases[] = {
      {"C:/srv//zelk/./x/../home/", "C:\\Users\\a\\AppData\\Roaming", "C:\\srv\\zelk\\home\\credentials.json", true},
      {" D:\\padded ", nullptr, " D:\\padded \\credentials.json", true},
      {"", "C:\\Users\\J\xc3\xb6rg\\AppData\\Roaming\\", "C:\\Users\\J\xc3\xb6rg\\AppData\\Roaming\\zelk\\credentials.json",
       true},
      {nullptr, "", "%AppData% is not defined", false},
      {nullptr, nullptr, "%AppData% is not defined", false},
  };
  for (const auto& c : cases) {
    zelk::testing::FakeEnv env;
    // A null value leaves that variable unset, which differs from setting it to an empty string.
    for (auto [name, value] : {std::pair{"ZELK_CLI_HOME", c.home}, {"APPDATA", c.appData}}) {
      if (value) env.vars[name] = value;
    }
    auto s = DefaultStore(env);
    ASSERT_EQ(s.ok(), c.ok) << c.want;
    if (c.ok) {
      EXPECT_EQ(s->Path, c.want);
    } else {
      EXPECT_EQ(s.error().message, c.want);
    }
  }
}
#else
// A non-empty ZELK_CLI_HOME wins, normalized but not trimmed, and may be relative; empty counts as
// unset. Otherwise $XDG_CONFIG_HOME/zelk, then $HOME/.config/zelk, each used only when absolute.
TEST(DefaultStoreTest, Location) {
  struct Case {
    const char* home;
    const char* xdg;
    const char* userHome;
    std::string want;  // path, or the error
    bool ok;
  } cases[] = {
      {"/srv//zelk/./x/../home/", "/xdg", "/h", "/srv/zelk/home/credentials.json", true},
      {" /padded ", nullptr, "/h", " /padded /credentials.json", true},
      {"rel/dir", nullptr, "/h", "rel/dir/credentials.json", true},
      {"", "/xdg/", "/h", "/xdg/zelk/credentials.json", true},
      {nullptr, "relative", "/h/", "/h/.config/zelk/credentials.json", true},
      {nullptr, nullptr, nullptr,
       "ZELK_CLI_HOME is not set, and neither $XDG_CONFIG_HOME nor $HOME is set to an absolute path", false},
      {"", "relative", "relative",
       "ZELK_CLI_HOME is not set, and neither $XDG_CONFIG_HOME nor $HOME is set to an absolute path", false},
  };
  for (const auto& c : cases) {
    zelk::testing::FakeEnv env;
    env.now = Timestamp{1767225600, 5, 0};
    for (auto [name, value] : {std::pair{"ZELK_CLI_HOME", c.home}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.userHome}}) {
      if (value) env.vars[name] = value;
    }
    auto s = DefaultStore(env);
    ASSERT_EQ(s.ok(), c.ok) << c.want;
    if (c.ok) {
      EXPECT_EQ(s->Path, c.want);
      EXPECT_EQ(&s->Env, &env);  // its clock and file system
    } else {
      EXPECT_EQ(s.error().message, c.want);
    }
  }
}
#endif

// A byte order mark at the very start is skipped on read and never written; a CRLF at the end is
// accepted.
TEST_F(StoreTest, AByteOrderMarkIsReadAsIfAbsentAndNeverWritten) {
  writeFile("\xEF\xBB\xBF{\"version\": 1, \"credentials\": [{\"name\": \"win\", \"kind\": \"human-interactive\", "
            "\"profile\": \"local\", \"bearer_token\": \"t\"}]}\r\n");
  auto got = store.Get("win");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->BearerToken, "t");
  EXPECT_EQ(names(), std::vector<std::string>{"win"});
  ASSERT_FALSE(store.Save(human("b")));
  EXPECT_TRUE(file().starts_with("{\n  \"version\": 1,")) << file();
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "win"}));

  // Only a mark at the very start: anywhere else it is what it always was.
  writeFile(" \xEF\xBB\xBF{}");
  EXPECT_FALSE(store.List().ok());
  // A lone mark reads like an empty file, so it must give the same error message as "".
  writeFile("\xEF\xBB\xBF");  // a mark and nothing else is an empty file
  auto empty = store.List();
  ASSERT_FALSE(empty.ok());
  writeFile("");
  EXPECT_EQ(empty.error().message, store.List().error().message);
}

// More than nine fraction digits are cut to nanoseconds, not rounded: .1234567891234 gives
// 123456789 and .000000000999 gives 0. An offset of +02:00 is 7200 seconds, and the time is
// written back with nine digits.
TEST_F(StoreTest, TimesWithMoreThanNineFractionDigitsAreRead) {
  writeFile(R"({"credentials": [{"name": "a", "kind": "human-interactive", "profile": "local",
                "bearer_token": "t", "created_at": "2024-01-02T03:04:05.1234567891234+02:00",
                "updated_at": "2024-01-02T03:04:05.000000000999Z"}]})");
  auto got = store.Get("a");
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->CreatedAt.nanos, 123456789);
  EXPECT_EQ(got->CreatedAt.offsetSeconds, 7200);
  EXPECT_TRUE(got->UpdatedAt.nanos == 0 && got->UpdatedAt.unixSeconds == at("2024-01-02T03:04:05Z").unixSeconds);
  ASSERT_FALSE(store.Save(human("b")));
  EXPECT_NE(file().find("\"created_at\": \"2024-01-02T03:04:05.123456789+02:00\""), std::string::npos) << file();
}

// The real file system, except that another process always holds the lock
// (and, when writesWhileWaiting is set, saves a credential during the
// first waits, as a queue of other commands would).
class LockedFileSystem : public platform::FileSystem {
 public:
  // Reads, directory creation, replacement and temporary cleanup all go to the real file system;
  // only the lock is faked.
  platform::Result<std::optional<std::string>> ReadFile(const std::string& path, size_t maxBytes) override {
    return real_.ReadFile(path, maxBytes);
  }
  platform::Status MakeDirs(const std::string& path, uint32_t mode) override { return real_.MakeDirs(path, mode); }
  platform::Status ReplaceFile(const std::string& path, std::string_view data, uint32_t mode) override {
    ++replaced;
    return real_.ReplaceFile(path, data, mode);
  }
  void RemoveStaleTemporaries(const std::string& path) override { real_.RemoveStaleTemporaries(path); }
  // The path argument is ignored: the other saves and the real lock use the field path, which a
  // test must set whenever writesWhileWaiting or freeAfterWrites is nonzero.
  platform::Result<std::optional<platform::FileLock>> LockExclusive(const std::string&, uint32_t,
                                                                    std::chrono::milliseconds w) override {
    // Records the wait the store asked for, checked against 10 seconds.
    wait = w;
    ++waits;
    // During each of the first writesWhileWaiting waits a second Store saves a new record, so the
    // file changes while this one waits.
    if (waits <= writesWhileWaiting) {
      otherEnv_.now = at("2024-06-01T10:00:00Z");
      Store other{path, otherEnv_};
      (void)saveOn(real_, other, human(prefix + std::to_string(waits)));
    }
    // The next freeAfterWrites waits really take the lock, without waiting, on the same ".lock"
    // file the store uses.
    if (waits > writesWhileWaiting && waits <= writesWhileWaiting + freeAfterWrites) {
      return real_.LockExclusive(path + ".lock", 0600, std::chrono::milliseconds(0));
    }
    // An empty optional with no error means the wait ran out without the lock.
    return std::optional<platform::FileLock>();
  }
  int replaced = 0;
  int waits = 0;
  int writesWhileWaiting = 0;  // waits during which another process saves
  int freeAfterWrites = 0;     // then the lock comes free
  std::string path;
  std::string prefix = "other";  // names of the other command's saves
  std::chrono::milliseconds wait{0};

 private:
  platform::FileSystem& real_ = platform::RealFileSystem();
  zelk::testing::FakeEnv otherEnv_;  // the other command's clock
};

// With no other saves, a single wait that changes nothing ends in the lock error, and ReplaceFile
// is never called.
TEST_F(StoreTest, AFileLockedByAnotherProcessFailsAfterABoundedWait) {
  ASSERT_FALSE(store.Save(human("keep")));
  const std::string before = file();
  LockedFileSystem fs;
  const std::string want = "credential file " + store.Path + ": locked by another process; gave up after 10 seconds";
  auto saved = saveOn(fs, store, human("new"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->message, want);
  EXPECT_EQ(fs.wait, std::chrono::seconds(10));
  auto deleted = deleteOn(fs, store, "keep");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().message, want);
  EXPECT_EQ(fs.replaced, 0);
  EXPECT_EQ(file(), before);
}

// A wait that runs out while the file changed is retried: three changing waits plus one free wait
// make four, and the save keeps the other command's three records.
TEST_F(StoreTest, WaitingGoesOnWhileOtherCommandsKeepSaving) {
  ASSERT_FALSE(store.Save(human("keep")));
  // Three waits run out, but each time another command saved meanwhile:
  // the queue moves. Then the lock comes free.
  LockedFileSystem queue;
  queue.path = store.Path;
  queue.writesWhileWaiting = 3;
  queue.freeAfterWrites = 1;
  ASSERT_FALSE(saveOn(queue, store, human("mine")));
  EXPECT_EQ(queue.waits, 4);
  EXPECT_EQ(names(), (std::vector<std::string>{"keep", "mine", "other1", "other2", "other3"}));

  // Others save during two waits, then nothing moves: the third wait that
  // sees no change ends it.
  LockedFileSystem stuck;
  stuck.path = store.Path;
  stuck.prefix = "another";
  stuck.writesWhileWaiting = 2;
  auto saved = saveOn(stuck, store, human("late"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->message,
            "credential file " + store.Path + ": locked by another process; gave up after 10 seconds");
  EXPECT_EQ(stuck.waits, 3);
  EXPECT_FALSE(store.Get("late").ok());
}

// 16 << 20 is 16777216 bytes, so spaces of that length plus "{}" exceed the limit by two bytes,
// and the second file is exactly at it.
TEST_F(StoreTest, AFileTooLargeToBeACredentialFileIsRefused) {
  writeFile(std::string(16 << 20, ' ') + "{}");
  auto list = store.List();
  ASSERT_FALSE(list.ok());
  // Too large is a read error, with the "read" prefix instead of "credential file".
  EXPECT_EQ(list.error().message, "read " + store.Path + ": larger than the 16 MiB limit");
  EXPECT_TRUE(store.Save(human("x")).has_value());
  writeFile(std::string((16 << 20) - 2, ' ') + "{}");  // exactly at the limit
  EXPECT_TRUE(store.List().ok());
}

// Found by fuzzing the store: bytes that are not UTF-8 in a hand-edited
// file are written back as the escape \ufffd; read again they are the
// character U+FFFD, written as itself. From the second write on, what the
// store writes it reads back and writes unchanged.
TEST_F(StoreTest, BytesThatAreNotUtf8SettleAfterOneWrite) {
  // The byte after "fu" is not UTF-8, and the null entry reads as a record with an empty name, the
  // "" in the final list.
  writeFile("{\"credentials\":[{\"name\":\"dup\",\"bearer_token\":\"2\"},{\"name\":\"fu\x84z\"},null]}");
  ASSERT_FALSE(store.Save(human("probe")));
  const std::string first = file();
  EXPECT_NE(first.find("\"name\": \"fu\\ufffdz\""), std::string::npos) << first;
  ASSERT_FALSE(store.Save(human("probe")));
  const std::string second = file();
  EXPECT_NE(second.find("\"name\": \"fu\xEF\xBF\xBDz\""), std::string::npos) << second;
  ASSERT_FALSE(store.Save(human("probe")));
  // The third write repeats the second byte for byte, so the file has settled.
  EXPECT_EQ(file(), second);
  EXPECT_EQ(names(), (std::vector<std::string>{"", "dup", "fu\xEF\xBF\xBDz", "probe"}));
}

}  // namespace
}  // namespace zelk::auth
