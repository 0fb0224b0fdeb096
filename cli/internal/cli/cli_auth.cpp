// The configure and auth commands: writing, showing and deleting stored
// credentials. Secrets go to the credential file only; everything these
// commands print is built from the public view of a credential.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "cli/internal/cli/cli.h"
#include "cli/internal/cli/cli_auth_internal.h"
#include "cli/internal/config/profile.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/timestamp.h"

namespace zelk::cli {

using platform::JsonWriter;
using platform::PadRight;
using platform::Quote;

namespace {

constexpr std::string_view kDefaultName = "default";
constexpr std::string_view kDefaultProfile = "prod-intl";

constexpr std::string_view kConfigureHelp =
    "ZELK Configure\n"
    "\n"
    "Usage:\n"
    "  zelk configure --profile NAME --account-id ID --access-key-id ID --secret-access-key SECRET [--name NAME]\n"
    "  zelk configure --kind service-user --profile NAME --account-id ID --access-key-id ID --secret-access-key "
    "SECRET [--name NAME]\n"
    "\n"
    "This mirrors the simple AWS access-key configure path. It stores an account-owned\n"
    "service-user credential with no console access.\n"
    "\n"
    "Use explicit auth commands for other credential families:\n"
    "  zelk auth login      Human interactive SSO/session flow.\n"
    "  zelk sts             Workload identity token exchange.\n"
    "\n";

constexpr std::string_view kAuthHelp =
    "ZELK Morix Auth\n"
    "\n"
    "Usage:\n"
    "  zelk auth modes\n"
    "  zelk auth login --profile NAME --token TOKEN [--context-id ID] [--name NAME]\n"
    "  zelk auth service-user configure --profile NAME --account-id ID --access-key-id ID --secret-access-key SECRET "
    "[--name NAME]\n"
    "  zelk auth workload configure --profile NAME --subject-token-file FILE --audience AUDIENCE [--name NAME]\n"
    "  zelk auth status [--name NAME]\n"
    "  zelk auth logout [--name NAME]\n"
    "\n"
    "Notes:\n"
    "  Service-user credentials are account-bound API credentials and never grant web-console access.\n"
    "  Workload identities use external OIDC subject tokens and Morix RFC 8693 token exchange.\n"
    "\n";

// The authentication modes the platform offers, as `auth modes` lists them.
struct AuthMode {
  std::string_view id;
  std::string_view credential;
  std::string_view description;             // empty: not shown
  std::string_view invariants[3];           // empty entries: none
  std::string_view exchangeEndpoint;        // empty: not shown
  std::string_view subjectTokenAudience;    // empty: not shown
};

constexpr AuthMode kAuthModes[] = {
    {"human-interactive", "keycloak-bearer-token",
     "Human operator token plus optional backend-issued session context.", {}, {}, {}},
    {"service-user", "morix-access-key", "Account-owned API credential with no console access.",
     {"account-boundary-only", "no-console-access", "no-password-or-mfa-credentials"}, {}, {}},
    {"workload-identity", "external-oidc-subject-token", {}, {}, "POST /oauth2/token", "morix-token-exchange"},
};

bool isHelpWord(std::string_view w) { return w == "-h" || w == "help" || w == "--help"; }

// The error line of a command: "<path>: <message>\n".
void fail(Writer& err, std::string_view path, std::string_view message) {
  err.Write(std::string(path) + ": " + std::string(message) + "\n");
}

// Parses the words of a command that takes no positional arguments;
// reports the first one and returns false.
bool parseNoPositional(const Args& words, std::string_view path, Writer& err, ParsedFlags* p) {
  *p = parseFlags(words);
  if (p->positional.empty()) return true;
  fail(err, path, "unexpected argument " + Quote(p->positional.front()));
  return false;
}

// A field of a credential and the flag its value came from.
struct StoredFlag {
  std::string_view flag;
  std::string auth::Credential::*field;
};

// Refuses a credential holding a value that is not valid UTF-8: the file
// holds JSON text, so it could be neither stored nor shown as typed. Only
// the values a command stores are looked at; any other flag keeps what its
// own checks say of it. Reports the flag of the first such value, in the
// order given, and returns false.
bool checkUTF8(const auth::Credential& c, std::span<const StoredFlag> stored, std::string_view path,
               Writer& err) {
  for (const StoredFlag& s : stored) {
    if (!platform::IsValidUTF8(c.*s.field)) {
      fail(err, path, "--" + std::string(s.flag) + " is not valid UTF-8");
      return false;
    }
  }
  return true;
}

// Takes the secret of the flag `key` from standard input when its value is
// "-" (readSecretFromInput) and puts it in the credential's field. The line
// is read where the value is used, once every check that does not depend on
// it has passed: the credential, holding "-" (not blank) in that field for
// now, is validated first, so that a failure found then is the failure
// whatever the secret. Reports and returns false on a failure.
bool readSecretInto(auth::Credential& c, std::string auth::Credential::*field, FlagMap& flags, std::string_view key,
                    Reader& in, std::string_view path, Writer& err) {
  if (flagValue(flags, key) != "-") return true;
  if (auto e = auth::validateCredential(c)) {
    fail(err, path, e->message);
    return false;
  }
  if (!readSecretFromInput(flags, key, in, path, err)) return false;
  c.*field = flagValue(flags, key);
  return true;
}

// Checks the profile name; reports and returns false when it is unknown.
bool checkProfile(const std::string& profile, std::string_view path, Writer& err) {
  auto p = config::LookupProfile(profile);
  if (p) return true;
  fail(err, path, p.error().message);
  return false;
}

auth::Credential serviceUserCredential(const FlagMap& flags, const std::string& name, const std::string& profile) {
  auth::Credential c;
  c.Name = name;
  c.Kind = "service-user";
  c.Profile = profile;
  c.AccountID = flagValue(flags, "account-id");
  c.AccessKeyID = flagValue(flags, "access-key-id");
  c.SecretAccessKey = flagValue(flags, "secret-access-key");
  c.SessionToken = flagValue(flags, "session-token");
  c.NoConsoleAccess = true;
  return c;
}

// The values configure and auth service-user configure store.
constexpr StoredFlag kServiceUserFlags[] = {
    {"name", &auth::Credential::Name},
    {"profile", &auth::Credential::Profile},
    {"account-id", &auth::Credential::AccountID},
    {"access-key-id", &auth::Credential::AccessKeyID},
    {"secret-access-key", &auth::Credential::SecretAccessKey},
    {"session-token", &auth::Credential::SessionToken},
};

// Saves the credential and reports the result, status 2 on a failure: the
// credential's own checks come first, then the refusal of a stored value
// that is not valid UTF-8, then the save.
int saveAndReport(auth::Credential c, std::span<const StoredFlag> stored, std::string_view path, Writer& out,
                  Writer& err, bool json, const auth::Store& store) {
  if (auto e = auth::validateCredential(c)) {
    fail(err, path, e->message);
    return 2;
  }
  if (!checkUTF8(c, stored, path, err)) return 2;
  const std::string name = c.Name;
  if (auto e = store.Save(std::move(c))) {
    fail(err, path, e->message);
    return 2;
  }
  return writeCredentialSaved(out, err, path, json, store, name);
}

// The same for a service user, whose secret may come from standard input.
int saveServiceUser(FlagMap& flags, const std::string& name, const std::string& profile, std::string_view path,
                    Writer& out, Writer& err, bool json, const auth::Store& store, Reader& in) {
  auth::Credential c = serviceUserCredential(flags, name, profile);
  if (!readSecretInto(c, &auth::Credential::SecretAccessKey, flags, "secret-access-key", in, path, err)) return 2;
  return saveAndReport(std::move(c), kServiceUserFlags, path, out, err, json, store);
}

bool anyNonBlank(const FlagMap& flags, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (!platform::IsBlank(flagValue(flags, k))) return true;
  }
  return false;
}

// The public view as JSON; false when a timestamp cannot be written.
bool appendPublicJSON(JsonWriter& w, const auth::PublicCredential& c) {
  if (!platform::FitsRFC3339(c.CreatedAt) || !platform::FitsRFC3339(c.UpdatedAt)) return false;
  w.BeginObject()
      .Key("name").String(c.Name)
      .Key("kind").String(c.Kind)
      .Key("profile").String(c.Profile)
      .Key("created_at").String(platform::FormatRFC3339(c.CreatedAt))
      .Key("updated_at").String(platform::FormatRFC3339(c.UpdatedAt));
  auto optional = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  optional("session_context_id", c.SessionContextID);
  optional("account_id", c.AccountID);
  optional("access_key_id", c.AccessKeyID);
  optional("subject_token_file", c.SubjectTokenFile);
  optional("audience", c.Audience);
  if (c.NoConsoleAccess) w.Key("no_console_access").Bool(true);
  if (c.HasBearerToken) w.Key("has_bearer_token").Bool(true);
  if (c.HasSecret) w.Key("has_secret").Bool(true);
  if (c.HasSessionToken) w.Key("has_session_token").Bool(true);
  w.EndObject();
  return true;
}

}  // namespace

std::string_view ConfigureHelp() { return kConfigureHelp; }

std::string_view AuthHelp() { return kAuthHelp; }

// Help asked for is the command's result: one that cannot be written is a
// failure, as for every other result.
int writeConfigureHelp(Writer& out, Writer& err) {
  return platform::WriteResult(out, err, "zelk configure", kConfigureHelp);
}

int writeAuthHelp(Writer& out, Writer& err) { return platform::WriteResult(out, err, "zelk auth", kAuthHelp); }

int runConfigure(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store, Reader& in) {
  constexpr std::string_view kPath = "zelk configure";
  if (!rest.empty() && isHelpWord(rest.front())) return writeConfigureHelp(out, err);
  ParsedFlags p;
  if (!parseNoPositional(rest, kPath, err, &p)) return 2;
  const std::string kind = optionDefault(p.flags, "kind", "service-user");
  const std::string name = optionDefault(p.flags, "name", kDefaultName);
  const std::string profile = optionDefault(p.flags, "profile", kDefaultProfile);
  if (!checkProfile(profile, kPath, err)) return 2;

  // The flags of other kinds are never stored, nor read from standard
  // input: any value that is not blank refuses the command, "-" included.
  std::string refused;
  if (kind == "service-user" && anyNonBlank(p.flags, {"token", "bearer-token", "context-id"})) {
    refused = "human-interactive";
  } else if (kind == "service-user" && anyNonBlank(p.flags, {"subject-token", "subject-token-file", "audience"})) {
    refused = "workload-identity";
  } else if (kind != "service-user") {
    refused = kind;
  }
  if (!refused.empty()) {
    fail(err, kPath,
         "credential kind " + Quote(refused) +
             " is not supported; use explicit auth commands for human SSO or workload federation");
    return 2;
  }
  return saveServiceUser(p.flags, name, profile, kPath, out, err, json, store, in);
}

int runAuth(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store, Reader& in) {
  if (rest.empty() || isHelpWord(rest.front())) return writeAuthHelp(out, err);
  const std::string& sub = rest.front();
  const Args after(rest.begin() + 1, rest.end());
  if (sub == "modes") return runAuthModes(out, err, json);
  if (sub == "login") return runAuthLogin(after, out, err, json, store, in);
  if (sub == "service-user") return runAuthServiceUser(after, out, err, json, store, in);
  if (sub == "workload") return runAuthWorkload(after, out, err, json, store);
  if (sub == "status") return runAuthStatus(after, out, err, json, store);
  if (sub == "logout") return runAuthLogout(after, out, err, json, store);
  fail(err, "zelk auth", "unknown subcommand " + Quote(sub));
  return 2;
}

int runAuthModes(Writer& out, Writer& err, bool json) {
  if (json) {
    // Each mode is a map, so its members come in ascending order of name.
    JsonWriter w;
    w.BeginObject().Key("auth_profiles").BeginArray();
    for (const AuthMode& m : kAuthModes) {
      w.BeginObject().Key("credential").String(m.credential);
      if (!m.description.empty()) w.Key("description").String(m.description);
      if (!m.exchangeEndpoint.empty()) w.Key("exchange_endpoint").String(m.exchangeEndpoint);
      w.Key("id").String(m.id);
      if (!m.invariants[0].empty()) {
        w.Key("invariants").BeginArray();
        for (std::string_view inv : m.invariants) {
          if (!inv.empty()) w.String(inv);
        }
        w.EndArray();
      }
      if (!m.subjectTokenAudience.empty()) w.Key("subject_token_audience").String(m.subjectTokenAudience);
      w.EndObject();
    }
    w.EndArray().EndObject();
    return writeJSON(out, w);
  }
  std::string text;
  for (const AuthMode& m : kAuthModes) text += PadRight(m.id, 18) + " " + std::string(m.credential) + "\n";
  return platform::WriteResult(out, err, "zelk auth modes", text);
}

int runAuthLogin(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store, Reader& in) {
  constexpr std::string_view kPath = "zelk auth login";
  ParsedFlags p;
  if (!parseNoPositional(rest, kPath, err, &p)) return 2;
  const std::string name = optionDefault(p.flags, "name", kDefaultName);
  const std::string profile = optionDefault(p.flags, "profile", kDefaultProfile);
  if (!checkProfile(profile, kPath, err)) return 2;

  auth::Credential c;
  c.Name = name;
  c.Kind = "human-interactive";
  c.Profile = profile;
  c.BearerToken = flagValue(p.flags, "token");
  c.SessionContextID = flagValue(p.flags, "context-id");
  if (!readSecretInto(c, &auth::Credential::BearerToken, p.flags, "token", in, kPath, err)) return 2;
  // --token wins whenever it is not empty, even when it is only blanks.
  std::string_view tokenFlag = "token";
  if (c.BearerToken.empty()) {
    tokenFlag = "bearer-token";
    c.BearerToken = flagValue(p.flags, "bearer-token");
  }
  const StoredFlag stored[] = {
      {"name", &auth::Credential::Name},
      {"profile", &auth::Credential::Profile},
      {tokenFlag, &auth::Credential::BearerToken},
      {"context-id", &auth::Credential::SessionContextID},
  };
  return saveAndReport(std::move(c), stored, kPath, out, err, json, store);
}

int runAuthServiceUser(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store, Reader& in) {
  if (rest.empty() || rest.front() != "configure") {
    fail(err, "zelk auth service-user", "expected subcommand configure");
    return 2;
  }
  constexpr std::string_view kPath = "zelk auth service-user configure";
  ParsedFlags p;
  if (!parseNoPositional(Args(rest.begin() + 1, rest.end()), kPath, err, &p)) return 2;
  const std::string name = optionDefault(p.flags, "name", kDefaultName);
  const std::string profile = optionDefault(p.flags, "profile", kDefaultProfile);
  if (!checkProfile(profile, kPath, err)) return 2;
  return saveServiceUser(p.flags, name, profile, kPath, out, err, json, store, in);
}

int runAuthWorkload(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store) {
  if (rest.empty() || rest.front() != "configure") {
    fail(err, "zelk auth workload", "expected subcommand configure");
    return 2;
  }
  constexpr std::string_view kPath = "zelk auth workload configure";
  ParsedFlags p;
  if (!parseNoPositional(Args(rest.begin() + 1, rest.end()), kPath, err, &p)) return 2;
  const std::string name = optionDefault(p.flags, "name", kDefaultName);
  const std::string profile = optionDefault(p.flags, "profile", kDefaultProfile);
  if (!checkProfile(profile, kPath, err)) return 2;

  auth::Credential c;
  c.Name = name;
  c.Kind = "workload-identity";
  c.Profile = profile;
  // The path only; the subject token is read when it is exchanged.
  c.SubjectTokenFile = flagValue(p.flags, "subject-token-file");
  c.Audience = flagValue(p.flags, "audience");
  static constexpr StoredFlag kStored[] = {
      {"name", &auth::Credential::Name},
      {"profile", &auth::Credential::Profile},
      {"subject-token-file", &auth::Credential::SubjectTokenFile},
      {"audience", &auth::Credential::Audience},
  };
  return saveAndReport(std::move(c), kStored, kPath, out, err, json, store);
}

int runAuthStatus(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store) {
  constexpr std::string_view kPath = "zelk auth status";
  ParsedFlags p;
  if (!parseNoPositional(rest, kPath, err, &p)) return 2;
  const std::string name = flagValue(p.flags, "name");

  if (name.empty()) {
    auto list = store.List();
    if (!list) {
      fail(err, kPath, list.error().message);
      return 1;
    }
    const auto views = auth::PublicList(*list);
    if (json) {
      JsonWriter w;
      w.BeginObject().Key("credentials").BeginArray();
      for (const auto& v : views) {
        if (!appendPublicJSON(w, v)) return 1;
      }
      w.EndArray().EndObject();
      return writeJSON(out, w);
    }
    std::string text;
    for (const auto& v : views) text += PadRight(v.Name, 16) + " " + PadRight(v.Kind, 18) + " " + v.Profile + "\n";
    return platform::WriteResult(out, err, kPath, text);
  }

  auto got = store.Get(name);
  if (!got) {
    fail(err, kPath, got.error().message);
    return 2;
  }
  const auto view = auth::Public(*got);
  if (json) {
    JsonWriter w;
    if (!appendPublicJSON(w, view)) return 1;
    return writeJSON(out, w);
  }
  if (!writePublicCredential(out, view)) {
    platform::ReportWriteFailure(err, kPath, out);
    return 1;
  }
  return 0;
}

bool writePublicCredential(Writer& out, const auth::PublicCredential& c) {
  std::string text = "name: " + c.Name + "\nkind: " + c.Kind + "\nprofile: " + c.Profile + "\n";
  auto optional = [&](std::string_view label, const std::string& v) {
    if (!v.empty()) text += std::string(label) + ": " + v + "\n";
  };
  optional("session_context_id", c.SessionContextID);
  optional("account_id", c.AccountID);
  optional("access_key_id", c.AccessKeyID);
  optional("subject_token_file", c.SubjectTokenFile);
  optional("audience", c.Audience);
  if (c.NoConsoleAccess) text += "no_console_access: true\n";
  text += std::string("has_bearer_token: ") + (c.HasBearerToken ? "true" : "false") + "\n";
  text += std::string("has_secret: ") + (c.HasSecret ? "true" : "false") + "\n";
  return out.Write(text);
}

int runAuthLogout(const Args& rest, Writer& out, Writer& err, bool json, const auth::Store& store) {
  constexpr std::string_view kPath = "zelk auth logout";
  ParsedFlags p;
  if (!parseNoPositional(rest, kPath, err, &p)) return 2;
  const std::string name = optionDefault(p.flags, "name", kDefaultName);
  auto deleted = store.Delete(name);
  if (!deleted) {
    fail(err, kPath, deleted.error().message);
    return 1;
  }
  if (json) {
    JsonWriter w;
    w.BeginObject().Key("deleted").Bool(*deleted).Key("name").String(name).EndObject();
    return writeJSON(out, w);
  }
  return platform::WriteResult(out, err, kPath,
                               *deleted ? "Logged out credential " + Quote(name) + "\n"
                                        : "Credential " + Quote(name) + " was not configured\n");
}

int writeCredentialSaved(Writer& out, Writer& err, std::string_view path, bool json, const auth::Store& store,
                         std::string_view name) {
  auto got = store.Get(name);
  if (!got) return 1;
  const auto view = auth::Public(*got);
  if (json) {
    JsonWriter w;
    if (!appendPublicJSON(w, view)) return 1;
    return writeJSON(out, w);
  }
  return platform::WriteResult(out, err, path,
                               "Saved " + view.Kind + " credential " + Quote(view.Name) + " for profile " +
                                   view.Profile + "\n");
}

}  // namespace zelk::cli
