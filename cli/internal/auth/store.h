// The credential store: named credentials of three kinds in one JSON file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/error.h"
#include "cli/internal/platform/timestamp.h"

namespace zelk::platform {
class Env;
class FileSystem;
}  // namespace zelk::platform

namespace zelk::auth {

using platform::Timestamp;

// A stored credential; members in file order.
struct Credential {
  std::string Name;
  std::string Kind;
  std::string Profile;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string BearerToken;       // secret
  std::string SessionContextID;
  std::string AccountID;
  std::string AccessKeyID;
  std::string SecretAccessKey;   // secret
  std::string SessionToken;      // secret
  std::string SubjectTokenFile;
  std::string Audience;
  bool NoConsoleAccess = false;
};

// The display view: no secrets, only whether each is present.
struct PublicCredential {
  std::string Name;
  std::string Kind;
  std::string Profile;
  Timestamp CreatedAt;
  Timestamp UpdatedAt;
  std::string SessionContextID;
  std::string AccountID;
  std::string AccessKeyID;
  std::string SubjectTokenFile;
  std::string Audience;
  bool NoConsoleAccess = false;
  bool HasBearerToken = false;
  bool HasSecret = false;
  bool HasSessionToken = false;
};

// The handle of the credential file. Holds no open file; dates its
// records by Env's clock and reads and writes through Env's file system.
struct Store {
  std::string Path;
  platform::Env& Env;  // shared, not owned

  platform::Status Save(Credential c) const;
  platform::Result<Credential> Get(std::string_view name) const;
  platform::Result<std::vector<Credential>> List() const;
  // Whether something was removed; a failed write of the rest is the error.
  platform::Result<bool> Delete(std::string_view name) const;
};

// ZELK_CLI_HOME when set and not empty, else the per-user configuration
// directory joined with "zelk"; the file is credentials.json in it. The
// store reads env's clock and file system, which must outlive it.
platform::Result<Store> DefaultStore(platform::Env& env);

// The variable that names the credential of tier commands when --auth does
// not (blank counts as unset); like --auth, it must name a stored one.
inline constexpr std::string_view kAuthVariable = "ZELK_AUTH";

PublicCredential Public(const Credential& c);
std::vector<PublicCredential> PublicList(const std::vector<Credential>& cs);

// The checks Save applies before anything is read or written, in their
// order: the first failure. The credential commands run them early where a
// value has yet to be read (a secret from standard input), so that the
// checks that do not depend on it come first.
platform::Status validateCredential(const Credential& c);

// Internal to the package: the operations of Store on a given file system
// (the members use their Env's; tests pass one that fails on demand).
platform::Status saveOn(platform::FileSystem& fs, const Store& s, Credential c);
platform::Result<Credential> getOn(platform::FileSystem& fs, const Store& s, std::string_view name);
platform::Result<std::vector<Credential>> listOn(platform::FileSystem& fs, const Store& s);
platform::Result<bool> deleteOn(platform::FileSystem& fs, const Store& s, std::string_view name);

}  // namespace zelk::auth
