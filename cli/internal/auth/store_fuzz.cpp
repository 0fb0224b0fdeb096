// Fuzz target: the credential store reading arbitrary file contents, on an
// in-memory file system, and saving a credential under an arbitrary name.
//
// Input: the file's content, optionally followed by a NUL byte and the name
// to save under. Without a NUL the name is that of the file's first
// credential (so that saves replace), or a fixed one when there is none.
//
// Properties: a file that cannot be read is reported by every operation
// with the same message, naming the file, and is never written; a blank
// name is refused without a write; a file that can be read survives a save
// and a delete: the other credentials come back exactly as they were, the
// saved one is found under its name (as the file holds it: bytes that are
// not UTF-8 become U+FFFD), it keeps the creation time of the record it
// replaced, saving again writes the same credentials and, once settled, the
// same bytes (what the store writes, it reads back unchanged), and deleting
// a name that is not there writes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli/internal/auth/store.h"
#include "cli/internal/platform/fs.h"
#include "cli/internal/platform/json.h"
#include "cli/internal/platform/text.h"
#include "fuzz/check.h"
#include "tests/support/fake_env.h"

namespace {

using zelk::auth::Credential;
using zelk::platform::Error;
using zelk::platform::FileLock;
using zelk::platform::Result;
using zelk::platform::Status;
using zelk::platform::Timestamp;

constexpr const char* kPath = "/fuzz/zelk/credentials.json";
constexpr const char* kProbe = "fuzz-probe";

class MemoryFileSystem : public zelk::platform::FileSystem {
 public:
  std::optional<std::string> file;
  int writes = 0;

  Result<std::optional<std::string>> ReadFile(const std::string&, size_t) override { return file; }
  Status MakeDirs(const std::string&, uint32_t) override { return std::nullopt; }
  Status ReplaceFile(const std::string&, std::string_view data, uint32_t) override {
    file = std::string(data);
    ++writes;
    return std::nullopt;
  }
  void RemoveStaleTemporaries(const std::string&) override {}
  Result<std::optional<FileLock>> LockExclusive(const std::string&, uint32_t, std::chrono::milliseconds) override {
    return std::optional<FileLock>(FileLock());
  }
};

auto fields(const Credential& c) {
  return std::tie(c.Name, c.Kind, c.Profile, c.CreatedAt.unixSeconds, c.CreatedAt.nanos, c.CreatedAt.offsetSeconds,
                  c.UpdatedAt.unixSeconds, c.UpdatedAt.nanos, c.UpdatedAt.offsetSeconds, c.BearerToken,
                  c.SessionContextID, c.AccountID, c.AccessKeyID, c.SecretAccessKey, c.SessionToken,
                  c.SubjectTokenFile, c.Audience, c.NoConsoleAccess);
}

// s as the file holds it once written: each byte that is not valid UTF-8
// becomes U+FFFD.
void repair(std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80 &&
        zelk::platform::DecodeRune(std::string_view(s).substr(i), &width) == zelk::platform::kRuneError && width == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, width);
    }
    i += width;
  }
  s = std::move(out);
}

// The credentials as a write leaves them, in one fixed order (List sorts by
// name only, and not stably), without those named name.
std::vector<Credential> canonical(std::vector<Credential> list, std::string_view without) {
  for (Credential& c : list) {
    for (std::string* s : {&c.Name, &c.Kind, &c.Profile, &c.BearerToken, &c.SessionContextID, &c.AccountID,
                           &c.AccessKeyID, &c.SecretAccessKey, &c.SessionToken, &c.SubjectTokenFile, &c.Audience}) {
      repair(*s);
    }
  }
  std::erase_if(list, [&](const Credential& c) { return c.Name == without; });
  std::sort(list.begin(), list.end(), [](const Credential& a, const Credential& b) { return fields(a) < fields(b); });
  return list;
}

bool equal(const std::vector<Credential>& a, const std::vector<Credential>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const Credential& x, const Credential& y) {
           return fields(x) == fields(y);
         });
}

Credential probe(const std::string& name) {
  Credential c;
  c.Name = name;
  c.Kind = "human-interactive";
  c.Profile = "local";
  c.BearerToken = "probe-token";
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string content = input.substr(0, nul);
  std::optional<std::string> givenName;
  if (nul != std::string::npos) givenName = input.substr(nul + 1);
  MemoryFileSystem fs;
  fs.file = content;
  zelk::testing::FakeEnv env;  // its clock: 2026-01-01T00:00:00Z; fs stands for its disk
  zelk::auth::Store store{kPath, env};

  auto list = zelk::auth::listOn(fs, store);
  auto got = zelk::auth::getOn(fs, store, "default");
  if (!list.ok()) {
    const std::string& message = list.error().message;
    FUZZ_CHECK(message.starts_with(std::string("credential file ") + kPath + ": "), "the error does not name the file");
    FUZZ_CHECK(!got.ok() && got.error().message == message, "Get reports another error than List");
    Status saved = zelk::auth::saveOn(fs, store, probe(givenName.value_or(kProbe)));
    FUZZ_CHECK(saved && (saved->message == message || saved->message == "credential name is required"),
               "Save reports another error than List");
    auto deleted = zelk::auth::deleteOn(fs, store, "default");
    FUZZ_CHECK(!deleted.ok() && deleted.error().message == message, "Delete reports another error than List");
    FUZZ_CHECK(fs.writes == 0 && fs.file == content, "a file that cannot be read was written");
    return 0;
  }
  FUZZ_CHECK(got.ok() || got.error().message == "credential \"default\" not found", "Get failed on a readable file");

  // A name that is not stored: nothing is written.
  auto absent = zelk::auth::deleteOn(fs, store, std::string(1, '\0') + "absent");
  FUZZ_CHECK(absent.ok() && !*absent && fs.writes == 0, "deleting an absent name wrote the file");

  // The name to save under, and the record a save replaces (the first one
  // of that name in file order).
  std::string name = kProbe;
  if (givenName) {
    name = *givenName;
  } else if (!list->empty()) {
    name = list->front().Name;
  }
  if (zelk::platform::IsBlank(name)) {
    Status refused = zelk::auth::saveOn(fs, store, probe(name));
    FUZZ_CHECK(refused && refused->message == "credential name is required", "a blank name was not refused");
    FUZZ_CHECK(fs.writes == 0, "a refused save wrote the file");
    return 0;
  }
  std::string stored = name;  // the name as the file will hold it
  repair(stored);
  // Save replaces the first record whose name is the name as given.
  std::optional<Timestamp> replacedCreated;
  if (auto old = zelk::auth::getOn(fs, store, name); old.ok()) replacedCreated = old->CreatedAt;

  const std::vector<Credential> before = canonical(*list, stored);
  Status saved = zelk::auth::saveOn(fs, store, probe(name));
  FUZZ_CHECK(!saved, "saving into a readable file failed");
  FUZZ_CHECK(fs.file && zelk::platform::IsValidJson(*fs.file), "the written file is not JSON");
  auto reread = zelk::auth::listOn(fs, store);
  FUZZ_CHECK(reread.ok(), "the written file cannot be read back");
  FUZZ_CHECK(equal(canonical(*reread, stored), before), "a save changed the other credentials");
  // Other records may read back under the same name (a hand-edited file
  // with bytes that are not UTF-8): the saved one is among them.
  const Timestamp now{1767225600, 0, 0};
  const Timestamp wantCreated = replacedCreated && !replacedCreated->IsZero() ? *replacedCreated : now;
  const auto it = std::find_if(reread->begin(), reread->end(), [&](const Credential& c) {
    return c.Name == stored && c.BearerToken == "probe-token" && c.Kind == "human-interactive";
  });
  FUZZ_CHECK(it != reread->end(), "the saved credential is not found under its name");
  FUZZ_CHECK(it->UpdatedAt == now, "the update time is not the save's");
  FUZZ_CHECK(it->CreatedAt == wantCreated, "the creation time of the replaced record was not kept");
  auto mine = zelk::auth::getOn(fs, store, stored);
  FUZZ_CHECK(mine.ok(), "Get does not find the saved name");

  // Writing back what was read changes nothing; only bytes that are not
  // UTF-8 (written as \ufffd the first time, then as the character itself)
  // may take one more round to settle. (Not when other records now read
  // back under the same name, which only a file with such bytes can hold:
  // a save replaces the first of them, which need not be ours.)
  const auto sameName = std::count_if(reread->begin(), reread->end(), [&](const Credential& c) {
    return c.Name == stored;
  });
  if (sameName == 1) {
    FUZZ_CHECK(!zelk::auth::saveOn(fs, store, *mine), "saving again failed");
    const std::string second = *fs.file;
    auto secondList = zelk::auth::listOn(fs, store);
    FUZZ_CHECK(secondList.ok() && equal(canonical(*secondList, ""), canonical(*reread, "")),
               "reading and writing back changed the credentials");
    FUZZ_CHECK(!zelk::auth::saveOn(fs, store, *mine), "saving a third time failed");
    FUZZ_CHECK(*fs.file == second, "reading and writing back changed the file");
  }

  auto deleted = zelk::auth::deleteOn(fs, store, stored);
  FUZZ_CHECK(deleted.ok() && *deleted, "deleting the saved credential failed");
  auto after = zelk::auth::listOn(fs, store);
  FUZZ_CHECK(after.ok() && equal(canonical(*after, stored), before), "a delete changed the other credentials");
  return 0;
}
