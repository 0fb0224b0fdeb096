// Foundation dispatch, the argument helpers, and the version and profiles
// commands.
#include "cli/internal/cli/cli.h"

#include "cli/internal/config/profile.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/version/version.h"

namespace zelk::cli {

using platform::JsonWriter;
using platform::Quote;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Each of three spellings turns JSON output on: --json, --output json, and --output=json. Any
// other --output value is left in place, so ["--output", "yaml"] comes back unchanged with json
// false. A trailing --output with no next word is also kept.
std::pair<bool, Args> parseOutput(const Args& args) {
  bool json = false;
  Args rest;
  rest.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
      continue;
    }
    if (a == "--output") {
      // Only the word "json" is consumed with --output; otherwise the next word is examined on its
      // own in the next pass.
      if (i + 1 < args.size() && args[i + 1] == "json") {
        json = true;
        ++i;
        continue;
      }
      rest.push_back(a);
      continue;
    }
    // 9 is the length of "--output=".
    if (startsWith(a, "--output=") && std::string_view(a).substr(9) == "json") {
      json = true;
      continue;
    }
    rest.push_back(a);
  }
  return {json, std::move(rest)};
}

// A repeated flag keeps its last value, since each assignment overwrites the map entry.
ParsedFlags parseFlags(const Args& args) {
  ParsedFlags p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!startsWith(a, "--")) {
      p.positional.push_back(a);
      continue;
    }
    // "--" is skipped but does not end flag parsing: later "--" words are still read as flags.
    if (a == "--") continue;
    std::string_view name = std::string_view(a).substr(2);
    std::string value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    } else if (i + 1 < args.size() && !startsWith(args[i + 1], "--")) {
      value = args[++i];
    } else {
      value = "true";
    }
    p.flags[std::string(name)] = std::move(value);
  }
  return p;
}

// A flag given with an empty value, as in "--name=", cannot be told apart from an absent one here.
std::string flagValue(const FlagMap& flags, std::string_view key) {
  auto it = flags.find(key);
  return it == flags.end() ? std::string() : it->second;
}

// A value that is only white space also falls back: "--name=' '" yields fallback.
std::string optionDefault(const FlagMap& flags, std::string_view key, std::string_view fallback) {
  auto it = flags.find(key);
  std::string_view v = it == flags.end() ? std::string_view() : platform::TrimSpace(it->second);
  return std::string(v.empty() ? fallback : v);
}

bool readSecretFromInput(FlagMap& flags, std::string_view key, Reader& in, std::string_view path, Writer& err) {
  auto it = flags.find(key);
  // Absent flags and every value other than exactly "-" leave the map untouched and read nothing.
  if (it == flags.end() || it->second != "-") return true;
  std::string line, error;
  if (!in.ReadLine(&line, &error, kSecretInputLimit)) {
    err.Write(std::string(path) + ": read --" + std::string(key) + " from standard input: " + error + "\n");
    // On failure the flag still holds "-".
    return false;
  }
  it->second = std::move(line);
  return true;
}

int writeJSON(Writer& out, JsonWriter& value) { return out.Write(value.Finish()) ? 0 : 1; }

// The JSON-output words are removed before the command word is chosen, so "--json version" and
// "version --json" both reach runVersion. An empty or unrecognised invocation returns handled
// false, so the caller can offer it elsewhere.
Handled RunFoundation(const Args& args, const Factory& f) {
  auto [json, rest] = parseOutput(args);
  if (rest.empty()) return {};
  Writer& out = f.Out;
  Writer& err = f.Err;
  Reader& in = f.In;
  const std::string& word = rest.front();
  Args after(rest.begin() + 1, rest.end());
  if (word == "version" || word == "--version" || word == "-v") return {true, runVersion(out, err, json)};
  if (word == "configure" || word == "auth") {
    // The credential store is opened only for configure and auth; failing to open it ends the
    // command with status 1 before any subcommand runs.
    auto store = auth::DefaultStore(f.Env);
    if (!store) {
      err.Write("zelk " + word + ": " + store.error().message + "\n");
      return {true, 1};
    }
    if (word == "configure") return {true, runConfigure(after, out, err, json, *store, in)};
    return {true, runAuth(after, out, err, json, *store, in)};
  }
  if (word == "profiles" || word == "profile") return {true, runProfiles(after, out, err, json)};
  if (word == "sts") return {true, runSTS(after, out, err, json, f.HTTP, f.Env, in)};
  return {};
}

int runVersion(Writer& out, Writer& err, bool json) {
  if (json) {
    JsonWriter w;
    w.BeginObject().Key("commit").String(version::Commit).Key("version").String(version::Version).EndObject();
    return writeJSON(out, w);
  }
  return platform::WriteResult(out, err, "zelk version",
                               std::string("zelk ") + version::Version + " (" + version::Commit + ")\n");
}

namespace {

void writeProfileJSON(JsonWriter& w, const config::Profile& p) {
  w.BeginObject()
      .Key("name").String(p.Name)
      .Key("description").String(p.Description)
      .Key("api_base_url").String(p.APIBaseURL)
      .Key("docs_url").String(p.DocsURL)
      .Key("auth_base_url").String(p.AuthBaseURL)
      .Key("region").String(p.Region)
      .Key("production").Bool(p.Production)
      .EndObject();
}

}  // namespace

int runProfiles(const Args& rest, Writer& out, Writer& err, bool json) {
  // With no subcommand, list is what runs.
  std::string_view sub = rest.empty() ? "list" : std::string_view(rest[0]);
  if (sub == "list") {
    auto profiles = config::BuiltinProfiles();
    if (json) {
      JsonWriter w;
      w.BeginObject().Key("profiles").BeginArray();
      for (const auto& p : profiles) writeProfileJSON(w, p);
      w.EndArray().EndObject();
      return writeJSON(out, w);
    }
    std::string text;
    // Names are padded to 8 columns, giving lines such as "name     url".
    for (const auto& p : profiles) text += platform::PadRight(p.Name, 8) + " " + p.APIBaseURL + "\n";
    return platform::WriteResult(out, err, "zelk profiles list", text);
  }
  if (sub == "show") {
    if (rest.size() < 2) {
      err.Write("zelk profiles show: profile name is required\n");
      // Usage and lookup errors return status 2; write failures return 1.
      return 2;
    }
    auto p = config::LookupProfile(rest[1]);
    if (!p) {
      err.Write("zelk profiles show: " + p.error().message + "\n");
      return 2;
    }
    if (json) {
      JsonWriter w;
      writeProfileJSON(w, *p);
      return writeJSON(out, w);
    }
    // The text form leaves out region and production, which the JSON form includes.
    return platform::WriteResult(out, err, "zelk profiles show",
                                 "name: " + p->Name + "\ndescription: " + p->Description +
                                     "\napi_base_url: " + p->APIBaseURL + "\nauth_base_url: " + p->AuthBaseURL +
                                     "\ndocs_url: " + p->DocsURL + "\n");
  }
  err.Write("zelk profiles: unknown subcommand " + Quote(sub) + "\n");
  return 2;
}

}  // namespace zelk::cli
