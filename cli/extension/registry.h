// The command shell: the registry of tier command groups, dispatch of one
// invocation, runtime resolution and the root help.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/internal/cli/factory.h"
#include "cli/internal/platform/context.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/http.h"
#include "cli/internal/platform/retry.h"
#include "cli/internal/platform/writer.h"

namespace zelk::config {
struct Profile;
}
namespace zelk::auth {
struct Credential;
}

namespace zelk::extension {

using cli::Factory;
using platform::Writer;
using Args = std::vector<std::string>;

// The environment profile a group sees.
struct Profile {
  std::string Name;
  std::string Description;
  std::string APIBaseURL;
  std::string AuthBaseURL;
  std::string DocsURL;
  std::string Region;
  bool Production = false;
};

// The selected credential a group sees, without its timestamps.
struct Credential {
  std::string Name;
  std::string Kind;
  std::string Profile;
  std::string BearerToken;
  std::string SessionContextID;
  std::string AccountID;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string SubjectTokenFile;
  std::string Audience;
  bool NoConsoleAccess = false;
};

// What a tier group receives for one invocation.
struct Runtime {
  extension::Profile Profile{};
  extension::Credential Credential{};
  platform::HttpClient& HTTP;  // shared, not owned
  platform::Env& Env;          // shared, not owned
  // The deadline and attempts of each request, as the environment sets them.
  platform::RequestPolicy Requests{};
};

class CommandGroup {
 public:
  virtual ~CommandGroup() = default;
  virtual std::vector<std::string> Aliases() const = 0;
  virtual std::string HelpShort() const = 0;
  virtual std::string Name() const = 0;
  virtual int Run(const platform::Context& ctx, const Args& args, Runtime rt, Writer& out, Writer& err) = 0;
};

class Registry {
 public:
  // Stores the group and claims its name, then each alias in order.
  void Register(std::unique_ptr<CommandGroup> group);
  const std::vector<std::string>& Collisions() const { return collisions_; }
  const std::vector<std::unique_ptr<CommandGroup>>& Groups() const { return groups_; }
  const std::string& DefaultProfile() const { return defaultProfile_; }

  // Dispatches one invocation; args exclude the program path.
  int Run(const Args& args, const Factory& f);

  // Writes the root help to w; a write that fails is not reported (after an
  // unknown command the help follows the message on the error stream).
  void writeRootHelp(Writer& w) const;
  // The root help's text.
  std::string RootHelp() const;

  // Turns the words after the group word into a Runtime. Status 0 means the
  // group may run with runtime; otherwise the message has been written to
  // f's Err and there is no runtime.
  struct Resolved {
    std::optional<Runtime> runtime;
    Args rest;
    int status = 0;
  };
  Resolved resolveRuntime(const Args& args, const Factory& f) const;

 private:
  void claim(const std::string& word, CommandGroup* group);

  std::vector<std::unique_ptr<CommandGroup>> groups_;
  std::map<std::string, CommandGroup*, std::less<>> byName_;
  std::vector<std::string> collisions_;
  std::string defaultProfile_ = "prod-intl";
};

// An empty registry whose default profile is "prod-intl".
Registry NewRegistry();

// Drops the JSON-output words ("--json", "--output json", "--output=json")
// wherever they stand; returns whether one was present and the rest.
std::pair<bool, Args> parseOutput(const Args& args);

// Takes --auth, --profile, --api-base-url, --context-id and --region out of
// the words.
struct FrameworkFlags {
  std::map<std::string, std::string, std::less<>> flags;
  Args rest;
};
FrameworkFlags extractFrameworkFlags(const Args& args);

// The first candidate that is not blank, unchanged; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> candidates);

Profile toProfile(const config::Profile& p);
Credential toCredential(const auth::Credential& c);

}  // namespace zelk::extension
