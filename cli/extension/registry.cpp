/*
 * Dispatches one command-line invocation. Help words print the root help. Foundation commands run
 * next, ahead of any group. Otherwise the first word selects a registered tier group by its name
 * or an alias. Register stores each group and claims its words in byName_; when a word passes to a
 * different group, a collision is recorded and the later registrant keeps the word. Before a group
 * runs, resolveRuntime strips the framework flags and checks the request policy from the
 * environment. It then picks a credential and a profile, and applies the flag overrides to build
 * the Runtime handed to the group. RootHelp joins the fixed foundation rows, the groups sorted by
 * name and the global flags.
 */
#include "cli/extension/registry.h"

#include <algorithm>
#include <span>

#include "cli/extension/global_flags.h"
#include "cli/extension/root_help.h"
#include "cli/internal/auth/store.h"
#include "cli/internal/cli/cli.h"
#include "cli/internal/config/profile.h"
#include "cli/internal/platform/retry.h"
#include "cli/internal/platform/text.h"

namespace zelk::extension {

using platform::Quote;

namespace {

// One row of the root help: two blanks, the left column padded to width,
// one blank, the description.
void appendRow(std::string& text, std::string_view left, size_t width, std::string_view help) {
  text.append("  ").append(platform::PadRight(left, width)).append(" ").append(help).append("\n");
}

// Rows whose inRootHelp is false are skipped. The left column is "--" plus the name, then the
// value word if there is one, so it reads like "--auth NAME", padded to kRootHelpColumn.
void appendFlagRows(std::string& text, std::span<const GlobalFlag> flags) {
  for (const GlobalFlag& f : flags) {
    if (!f.inRootHelp) continue;
    std::string left = "--" + std::string(f.name);
    if (!f.value.empty()) left.append(" ").append(f.value);
    appendRow(text, left, kRootHelpColumn, f.help);
  }
}

// Only a double-dash prefix marks a flag here, so "-auth" stays an ordinary word and "--auth -x"
// takes "-x" as the value of --auth.
bool startsWithDashes(std::string_view s) { return s.size() >= 2 && s[0] == '-' && s[1] == '-'; }

}  // namespace

Registry NewRegistry() { return Registry(); }

// The raw pointer stays valid after the move because groups_ owns the same object. The name is
// claimed before the aliases, so an alias that repeats the group's own name finds the same group
// and records nothing.
void Registry::Register(std::unique_ptr<CommandGroup> group) {
  CommandGroup* g = group.get();
  groups_.push_back(std::move(group));
  claim(g->Name(), g);
  for (const auto& alias : g->Aliases()) claim(alias, g);
}

// A word already held by the same group (compared by pointer) is left alone. A word held by
// another group records a collision such as "\"orgs\" (org vs catalog)" and then passes to the
// newcomer. Two distinct groups that share a name give "(org vs org)".
void Registry::claim(const std::string& word, CommandGroup* group) {
  auto it = byName_.find(word);
  if (it != byName_.end()) {
    if (it->second != group) {
      collisions_.push_back(Quote(word) + " (" + it->second->Name() + " vs " + group->Name() + ")");
    }
    it->second = group;
    return;
  }
  byName_.emplace(word, group);
}

void Registry::writeRootHelp(Writer& w) const { w.Write(RootHelp()); }

// Foundation rows are padded to kRootHelpColumn. Group rows are padded to the longest group name
// instead: for "twins", "app-provisioning" and "org" the width is 16, so "org" gets 13 trailing
// blanks. Groups are listed by name only, never by alias.
std::string Registry::RootHelp() const {
  std::string text = "ZELK CLI\n\nUsage:\n  " + std::string(kRootUsage) + "\n\nFoundation commands:\n";
  for (const FoundationRow& row : kFoundationRows) appendRow(text, row.words, kRootHelpColumn, row.help);
  // With no registered groups, the tier block and its heading are left out entirely.
  if (!groups_.empty()) {
    std::vector<std::string> names;
    std::map<std::string, const CommandGroup*, std::less<>> byGroupName;
    size_t width = 0;
    for (const auto& g : groups_) {
      names.push_back(g->Name());
      width = std::max(width, names.back().size());
      byGroupName[names.back()] = g.get();
    }
    std::sort(names.begin(), names.end());
    text += "\nTier commands (per-command authz via PDP, PLT-0009):\n";
    for (const auto& name : names) {
      appendRow(text, name, width, byGroupName[name]->HelpShort());
    }
  }
  text += "\nGlobal flags:\n";
  appendFlagRows(text, kFrameworkFlags);
  appendFlagRows(text, kOutputFlags);
  text += "\n";
  return text;
}

// parseOutput runs first and drops the JSON words wherever they stand, so "--json help" and "help
// --json" both reach the help branch. Only the first remaining word is tested. Any words after it,
// as in "help org extra", are ignored.
int Registry::Run(const Args& args, const Factory& f) {
  Writer& out = f.Out;
  Writer& err = f.Err;
  auto [json, rest] = parseOutput(args);
  (void)json;  // a tier group never learns that JSON output was asked for
  // Help asked for is the command's result: one that cannot be written is
  // a failure, as for every other result.
  if (rest.empty() || rest.front() == "-h" || rest.front() == "--help" || rest.front() == "help") {
    return platform::WriteResult(out, err, "zelk", RootHelp());
  }
  const std::string& first = rest.front();
  // The foundation runner gets the original args, JSON words included, and is tried before the
  // group lookup. A group named or aliased like a foundation command (for example "-v") therefore
  // never runs for that word.
  if (auto done = cli::RunFoundation(args, f); done.handled) return done.status;
  auto it = byName_.find(first);
  // The lookup is exact and case-sensitive. A leading framework flag such as "--profile local org"
  // also lands here, because flags are only searched after the group word.
  if (it == byName_.end()) {
    err.Write("zelk: unknown command " + Quote(first) + "\n\n");
    writeRootHelp(err);
    return 2;
  }
  // The group word itself is dropped. Only the words after it are scanned for framework flags and
  // passed on to the group.
  Args groupArgs(rest.begin() + 1, rest.end());
  Resolved r = resolveRuntime(groupArgs, f);
  if (r.status != 0) return r.status;
  // resolveRuntime already returned a nonzero status for every failure, so a runtime is present
  // here; it is moved into the group's by-value parameter.
  return it->second->Run(platform::Context::Background(), r.rest, std::move(*r.runtime), out, err);
}

std::pair<bool, Args> parseOutput(const Args& args) { return cli::parseOutput(args); }

FrameworkFlags extractFrameworkFlags(const Args& args) {
  FrameworkFlags out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!startsWithDashes(a)) {
      out.rest.push_back(a);
      continue;
    }
    std::string_view text = std::string_view(a).substr(2);
    if (auto eq = text.find('='); eq != std::string_view::npos) {
      std::string_view name = text.substr(0, eq);
      if (IsFrameworkFlag(name)) {
        out.flags[std::string(name)] = std::string(text.substr(eq + 1));
      } else {
        out.rest.push_back(a);
      }
      continue;
    }
    if (!IsFrameworkFlag(text)) {
      out.rest.push_back(a);
      continue;
    }
    // This "true" is later looked up as a credential or profile name, so a bare "--auth" fails
    // with credential "true" not found.
    if (i + 1 < args.size() && !startsWithDashes(args[i + 1])) {
      out.flags[std::string(text)] = args[++i];
    } else {
      out.flags[std::string(text)] = "true";
    }
  }
  return out;
}

// Blank means white space only. The chosen candidate is returned untrimmed, so {"", " ", " local
// "} gives " local ".
std::string firstNonEmpty(std::initializer_list<std::string_view> candidates) {
  for (auto c : candidates) {
    if (!platform::IsBlank(c)) return std::string(c);
  }
  return {};
}

Profile toProfile(const config::Profile& p) {
  Profile out;
  out.Name = p.Name;
  out.Description = p.Description;
  out.APIBaseURL = p.APIBaseURL;
  out.AuthBaseURL = p.AuthBaseURL;
  out.DocsURL = p.DocsURL;
  out.Region = p.Region;
  out.Production = p.Production;
  return out;
}

Credential toCredential(const auth::Credential& c) {
  Credential out;
  out.Name = c.Name;
  out.Kind = c.Kind;
  out.Profile = c.Profile;
  out.BearerToken = c.BearerToken;
  out.SessionContextID = c.SessionContextID;
  out.AccountID = c.AccountID;
  out.AccessKeyID = c.AccessKeyID;
  out.SecretAccessKey = c.SecretAccessKey;
  out.SessionToken = c.SessionToken;
  out.SubjectTokenFile = c.SubjectTokenFile;
  out.Audience = c.Audience;
  out.NoConsoleAccess = c.NoConsoleAccess;
  return out;
}

// The steps run in order, and each failure writes its message to f.Err and returns status 2 with
// no runtime. First, the request policy from the environment is checked before the credential
// store is touched. The credential name comes from --auth, untrimmed, or else from the trimmed
// variable. When neither is set, "default" is looked up, and a failed lookup of that implicit name
// stays silent and leaves an empty credential.
Registry::Resolved Registry::resolveRuntime(const Args& args, const Factory& f) const {
  Writer& err = f.Err;
  Resolved r;
  FrameworkFlags ff = extractFrameworkFlags(args);
  auto flag = [&](std::string_view name) -> std::string {
    auto it = ff.flags.find(name);
    return it == ff.flags.end() ? std::string() : it->second;
  };
  // Settings of the requests, judged before anything else is looked at.
  auto requests = platform::RequestPolicyFromEnv(f.Env);
  if (!requests) {
    err.Write("zelk: " + requests.error().message + "\n");
    r.status = 2;
    return r;
  }
  // ZELK_AUTH and ZELK_PROFILE stand for the flags when these are absent
  // or empty; their values are trimmed (as sts trims ZELK_PROFILE), and a
  // blank variable counts as unset.
  const std::string authVariable(platform::TrimSpace(f.Env.Value(auth::kAuthVariable)));
  std::string requested = flag("auth");
  if (requested.empty()) requested = authVariable;
  std::string lookup = requested.empty() ? "default" : requested;

  auto store = auth::DefaultStore(f.Env);
  if (!store) {
    err.Write("zelk: " + store.error().message + "\n");
    r.status = 2;
    return r;
  }
  auth::Credential selected;
  // Only an explicitly requested name turns a failed lookup into an error. That holds whether the
  // entry is missing or the store cannot be read.
  if (auto got = store->Get(lookup)) {
    selected = std::move(*got);
  } else if (!requested.empty()) {
    err.Write("zelk: credential " + Quote(requested) +
              " not found; configure it with `zelk auth login` or `zelk configure`\n");
    r.status = 2;
    return r;
  }

  std::string profileFlag = flag("profile");
  const std::string profileVariable(platform::TrimSpace(f.Env.Value(config::kProfileVariable)));
  // For example, with no --profile and no variable set, a credential whose profile is "localstack"
  // selects localstack. With nothing at all, defaultProfile_ "prod-intl" is used. Because values
  // are not trimmed, "--profile ' local'" reaches LookupProfile as " local" and fails.
  std::string profileName = firstNonEmpty({profileFlag, profileVariable, selected.Profile, defaultProfile_});
  auto profile = config::LookupProfile(profileName);
  if (!profile) {
    err.Write("zelk: " + profile.error().message + "\n");
    r.status = 2;
    return r;
  }
  // HTTP and Env are bound to the factory's objects, so every group shares the same client and
  // environment.
  Runtime& rt = r.runtime.emplace(Runtime{toProfile(*profile), toCredential(selected), f.HTTP, f.Env, *requests});

  const std::string apiBaseURL = flag("api-base-url"), contextID = flag("context-id"), region = flag("region");
  // Each override is trimmed, and an override that is blank after trimming is ignored.
  // --context-id replaces the stored session context, while --api-base-url and --region replace
  // the profile's values.
  if (auto v = platform::TrimSpace(apiBaseURL); !v.empty()) rt.Profile.APIBaseURL = std::string(v);
  if (auto v = platform::TrimSpace(contextID); !v.empty()) rt.Credential.SessionContextID = std::string(v);
  if (auto v = platform::TrimSpace(region); !v.empty()) rt.Profile.Region = std::string(v);
  r.rest = std::move(ff.rest);
  return r;
}

}  // namespace zelk::extension
