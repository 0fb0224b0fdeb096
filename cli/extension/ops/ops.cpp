/*
 * Runs table-driven operations. An operation is chosen by its verb, and its flags come from the
 * path placeholders and the body settings. Those flags are parsed, the path template is filled,
 * the body is read, an Idempotency-Key is added when the settings ask for one, and the request is
 * sent through the engine's settings with the answer pretty-printed. flatGroup dispatches one
 * table directly; resourceGroup first consumes a resource word, then hands the rest to the same
 * dispatchOps. Parsing, help and synopsis all come from one OperationFlags list. Usage errors
 * return 2, and failures of the request or of writing return 1.
 */
#include "cli/extension/ops/ops.h"

#include <algorithm>
#include <cstdio>

#include "cli/extension/ops/pretty_json.h"
#include "cli/internal/platform/crypto.h"
#include "cli/internal/platform/fs.h"
#include "cli/internal/platform/json.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/timestamp.h"
#include "cli/internal/platform/url.h"

namespace zelk::ops {

using platform::Quote;

namespace {

constexpr std::string_view kBodyUsage = "raw JSON request body";
constexpr std::string_view kIdempotencyUsage =
    "Idempotency-Key header (required by some writes, e.g. licensing request-decision); a random key is "
    "generated if omitted";

// The per-operation flags: string flags only, each with a usage text.
class FlagSet {
 public:
  // name_ is the full command path, which heads the usage block.
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // emplace keeps the first usage if a name is defined twice.
  void define(std::string name, std::string usage) { usage_.emplace(std::move(name), std::move(usage)); }

  // Parses the words; on failure writes the message and the usage block to
  // err and returns false.
  bool parse(const Args& words, size_t start, Writer& err) {
    size_t i = start;
    while (i < words.size()) {
      const std::string& s = words[i];
      // A lone "-" or a word without a dash stops parsing successfully. Every word after it is
      // left unread rather than refused.
      if (s.size() < 2 || s[0] != '-') return true;  // a non-flag word ends the flags
      // One or two dashes are accepted alike, so -id and --id are the same flag.
      size_t dashes = 1;
      if (s[1] == '-') {
        dashes = 2;
        if (s.size() == 2) return true;  // "--" ends the flags and is consumed
      }
      std::string_view name = std::string_view(s).substr(dashes);
      // This rejects "---x", "-=x" and "--=x".
      if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s, err);
      ++i;
      bool hasValue = false;
      std::string value;
      // "--id=7" gives name "id" and value "7". "--id=" counts as a given, empty value.
      if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
        hasValue = true;
      }
      // A help word is recognised only when no flag of that name is defined. It prints usage and
      // returns false, so the caller exits with 2.
      if (usage_.find(name) == usage_.end()) {
        if (IsHelpFlag(name)) {
          writeUsage(err);
          return false;
        }
        return fail("flag provided but not defined: -" + std::string(name), err);
      }
      // The next word is taken as the value even if it starts with a dash: "--id --x" sets id to
      // "--x".
      if (!hasValue && i < words.size()) {
        value = words[i++];
        hasValue = true;
      }
      if (!hasValue) return fail("flag needs an argument: -" + std::string(name), err);
      // If a flag is repeated, the last value wins.
      values_[std::string(name)] = std::move(value);
    }
    return true;
  }

  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }

  // An absent flag and an empty value both come back as "", and callers treat them the same.
  std::string get(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }

 private:
  bool fail(const std::string& message, Writer& err) {
    err.Write(message + "\n");
    writeUsage(err);
    return false;
  }

  void writeUsage(Writer& err) const {
    std::string text = "Usage of " + name_ + ":\n";
    // usage_ is a sorted map, so flags are listed alphabetically. Every flag takes a string.
    for (const auto& [name, usage] : usage_) text += "  -" + name + " string\n    \t" + usage + "\n";
    err.Write(text);
  }

  std::string name_;
  std::map<std::string, std::string, std::less<>> usage_;  // sorted by name, as the usage block lists them
  // Values are keyed by the name without dashes. std::less<> allows lookup by string_view.
  std::map<std::string, std::string, std::less<>> values_;
};

// Only an ASCII capital is lowered, so a reader's error fits after "read /dev/stdin: ".
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

platform::Reader& StandardInput() { return platform::StandardInput(); }

bool isHelp(std::string_view word) { return word == "-h" || word == "help" || word == "--help"; }

// The order is the path ids in template order, then the two body flags, then the key. Synopsis
// relies on the either-of pair being adjacent.
std::vector<OpFlag> OperationFlags(const Settings& settings, const Op& op) {
  std::vector<OpFlag> flags;
  ForEachId(op.path, [&](std::string_view id) {
    flags.push_back({id, "<id>", "required: " + std::string(id) + " identifier", FlagPresence::kRequired});
  });
  if (op.body) {
    flags.push_back({kBodyFlag, "<json>", std::string(kBodyUsage), FlagPresence::kEitherOf});
    flags.push_back({kBodyFileFlag, "<path>", std::string(settings.bodyFileUsage), FlagPresence::kEitherOf});
    if (settings.idempotencyKey) {
      flags.push_back({kIdempotencyKeyFlag, "<key>", std::string(kIdempotencyUsage), FlagPresence::kOptional});
    }
  }
  return flags;
}

// For a required id followed by either-of flags A and B, the result is " --id <id> [--A <json> |
// --B <path>]". A bracket opens before the first either-of flag and closes after the last.
std::string Synopsis(std::span<const OpFlag> flags) {
  std::string text;
  for (size_t i = 0; i < flags.size(); ++i) {
    const OpFlag& f = flags[i];
    const bool choiceGoesOn = f.presence == FlagPresence::kEitherOf && i > 0 &&
                              flags[i - 1].presence == FlagPresence::kEitherOf;
    const bool choiceEnds = f.presence == FlagPresence::kEitherOf &&
                            (i + 1 == flags.size() || flags[i + 1].presence != FlagPresence::kEitherOf);
    if (choiceGoesOn) {
      text.append(" | ");
    } else {
      text.append(f.presence == FlagPresence::kRequired ? " " : " [");
    }
    text.append("--").append(f.name).append(" ").append(f.value);
    // An optional flag closes its own bracket. An either-of run closes only at its final flag.
    if (f.presence == FlagPresence::kOptional || choiceEnds) text.push_back(']');
  }
  return text;
}

// Verbs are listed in table order, padded to settings.helpWidth so the helps line up.
std::string OpsHelp(const Settings& settings, std::string_view groupPath, OpList ops) {
  std::string text;
  text.append(groupPath).append("\n\nUsage:\n  ").append(groupPath).append(" <subcommand> [flags]\n\nSubcommands:\n");
  for (const Op& op : ops) {
    text += "  " + platform::PadRight(op.verb, static_cast<size_t>(settings.helpWidth)) + " ";
    text.append(op.help).append(Synopsis(OperationFlags(settings, op)));
    text.push_back('\n');
  }
  text.push_back('\n');
  return text;
}

void writeOpsHelp(const Settings& settings, Writer& w, std::string_view groupPath, OpList ops) {
  w.Write(OpsHelp(settings, groupPath, ops));
}

// A non-blank bodyFile takes precedence over body. A file's or stdin's content is returned without
// a JSON check; only an inline body is validated. maxBytes bounds what is read.
platform::Result<std::string> readBody(std::string_view body, std::string_view bodyFile, platform::Reader& in,
                                       size_t maxBytes) {
  if (!platform::IsBlank(bodyFile)) {
    if (bodyFile == "-") {
      std::string data, error;
      if (!in.ReadAll(&data, &error, maxBytes)) return platform::Error{"read /dev/stdin: " + lowerFirst(error)};
      return data;
    }
    return platform::ReadWholeFile(std::string(bodyFile), maxBytes);
  }
  // With neither flag given, the request goes out with an empty body.
  if (platform::IsBlank(body)) return std::string();
  if (platform::IsValidJson(body)) return std::string(body);
  return platform::Error{"--body is not valid JSON"};
}

// On success the key is the prefix followed by 32 lowercase hex digits from 16 random bytes.
std::string newIdempotencyKey(platform::Env& env) {
  uint8_t bytes[16];
  if (env.RandomBytes(bytes, sizeof bytes)) return "zelk-cli-" + platform::HexLower(bytes, sizeof bytes);
  // The random source failed: the current time, 20260724T043548.123456789Z.
  const platform::Timestamp now = env.Now();
  std::string key = "zelk-cli-";
  for (char c : platform::FormatRFC3339(platform::UTCWholeSeconds(now))) {
    if (c != '-' && c != ':' && c != 'Z') key += c;
  }
  char nanos[16];
  // The nanoseconds are zero-padded to nine digits, so 5 ns becomes ".000000005Z".
  std::snprintf(nanos, sizeof nanos, ".%09dZ", static_cast<int>(now.nanos));
  return key + nanos;
}

// Each placeholder's value is trimmed, escaped, and substituted for every occurrence. When a value
// is absent or blank, *missing gets the first such id and the result is empty.
std::string fillPath(std::string_view templ, const std::map<std::string, std::string, std::less<>>& values,
                     std::string* missing) {
  std::string path(templ);
  bool failed = false;
  ForEachId(templ, [&](std::string_view id) {
    // Once one id is missing, the rest are skipped so that missing names the first one.
    if (failed) return;
    auto it = values.find(id);
    std::string_view v = it == values.end() ? std::string_view() : platform::TrimSpace(it->second);
    if (v.empty()) {
      *missing = std::string(id);
      failed = true;
      return;
    }
    std::string placeholder;
    placeholder.reserve(id.size() + 2);
    placeholder.append(1, '{').append(id).append(1, '}');
    const std::string escaped = platform::PathSegmentEscape(v);
    // pos moves past the inserted text, so an escaped value that itself contains the placeholder
    // is not replaced again.
    for (size_t pos = 0; (pos = path.find(placeholder, pos)) != std::string::npos; pos += escaped.size()) {
      path.replace(pos, placeholder.size(), escaped);
    }
  });
  return failed ? std::string() : path;
}

// The request runs under a deadline of engine.timeout. An error status, or an answer that cannot
// be written, returns 1. An empty answer prints "<command>: ok".
int emit(const Engine& engine, const platform::Context& ctx, std::string_view method, std::string_view path,
         std::string_view body, const Runtime& rt, Writer& out, Writer& err, std::string_view commandPath,
         const HeaderMap* extraHeaders) {
  platform::Context deadline = ctx.WithTimeout(engine.timeout);
  auto answer = engine.settings->request(deadline, rt, method, path, body, extraHeaders);
  if (!answer) {
    err.Write(std::string(commandPath) + ": " + answer.error().message + "\n");
    return 1;
  }
  if (answer->empty()) return platform::WriteResult(out, err, commandPath, std::string(commandPath) + ": ok\n");
  bool notJson = false;
  // The not-JSON check is requested only when the settings give a message for it.
  if (!writePrettyJSON(*answer, out, engine.settings->nonJsonAnswer.empty() ? nullptr : &notJson)) {
    platform::ReportWriteFailure(err, commandPath, out);
    return 1;
  }
  if (notJson) {
    err.Write(std::string(commandPath) + ": " + std::string(engine.settings->nonJsonAnswer) + "\n");
    return 1;
  }
  return 0;
}

// The steps run in order: help, then verb lookup, then flag parsing from the word after the verb,
// then path filling, then body reading. A failure at any step stops before a request is sent.
int dispatchOps(const Engine& engine, const platform::Context& ctx, std::string_view groupPath,
                OpList ops, const Args& args, const Runtime& rt, Writer& out, Writer& err) {
  const Settings& settings = *engine.settings;
  if (args.empty() || isHelp(args[0])) {
    return platform::WriteResult(out, err, groupPath, OpsHelp(settings, groupPath, ops));
  }
  const std::optional<Op> op = FindOp(ops, args[0]);
  if (!op) {
    err.Write(std::string(groupPath) + ": unknown subcommand " + Quote(args[0]) + "\n\n");
    writeOpsHelp(settings, err, groupPath, ops);
    return 2;
  }
  const std::string commandPath = std::string(groupPath) + " " + std::string(op->verb);
  FlagSet flags(commandPath);
  // Flags are defined from the same list that the help's synopsis shows, so what is accepted and
  // what is listed stay the same.
  for (OpFlag& f : OperationFlags(settings, *op)) flags.define(std::string(f.name), std::move(f.usage));
  if (!flags.parse(args, 1, err)) return 2;

  std::string missing;
  std::string path = fillPath(op->path, flags.values(), &missing);
  if (!missing.empty()) {
    err.Write(std::string(groupPath) + " " + std::string(op->verb) + ": --" + missing + " is required\n");
    return 2;
  }

  std::string body;
  HeaderMap extra;
  const HeaderMap* extraHeaders = nullptr;
  if (op->body) {
    auto read = readBody(flags.get(kBodyFlag), flags.get(kBodyFileFlag), *engine.stdinReader, engine.maxBody);
    if (!read) {
      err.Write(std::string(groupPath) + " " + std::string(op->verb) + ": " + read.error().message + "\n");
      return 2;
    }
    body = std::move(*read);
    // A key that is absent, or made only of whitespace, is replaced with a generated one.
    if (settings.idempotencyKey) {
      std::string key(platform::TrimSpace(flags.get(kIdempotencyKeyFlag)));
      if (key.empty()) key = newIdempotencyKey(platform::EnvOrDefault(rt.Env));
      extra.emplace("Idempotency-Key", std::move(key));
      extraHeaders = &extra;
    }
  }
  return emit(engine, ctx, op->method, path, body, rt, out, err, commandPath, extraHeaders);
}

std::vector<std::string> flatGroup::Aliases() const {
  return std::vector<std::string>(table_.aliases.begin(), table_.aliases.end());
}

// Each run gets a fresh Engine over this group's settings and the process's standard input.
int flatGroup::Run(const platform::Context& ctx, const Args& args, Runtime rt, Writer& out, Writer& err) {
  Engine engine{settings_, &StandardInput()};
  return dispatchOps(engine, ctx, "zelk " + std::string(table_.name), table_.ops, args, rt, out, err);
}

// Resources are listed sorted by word, not in table order.
std::string ResourcesHelp(const ResourceGroupTable& table) {
  const std::string path = "zelk " + std::string(table.name);
  std::string text = std::string(table.helpTitle) + "\n\nUsage:\n  " + path + " <resource> <subcommand> [flags]\n  " +
                     path + " <resource> help\n\nResources:\n";
  std::vector<std::string_view> words;
  for (const Resource& r : table.resources) words.push_back(r.word);
  std::sort(words.begin(), words.end());
  for (std::string_view word : words) text.append("  ").append(word).append("\n");
  text += "\n";
  return text;
}

std::vector<std::string> resourceGroup::Aliases() const {
  return std::vector<std::string>(table_.aliases.begin(), table_.aliases.end());
}

// After the resource word, the remaining words go to dispatchOps. For example, "identity role get"
// reaches it as "get" under group path "zelk identity role".
int resourceGroup::Run(const platform::Context& ctx, const Args& args, Runtime rt, Writer& out, Writer& err) {
  const std::string path = "zelk " + std::string(table_.name);
  if (args.empty() || isHelp(args[0])) return platform::WriteResult(out, err, path, ResourcesHelp(table_));
  const std::optional<Resource> resource = FindResource(table_.resources, args[0]);
  if (!resource) {
    err.Write(path + ": unknown resource " + Quote(args[0]) + "\n\n");
    err.Write(ResourcesHelp(table_));
    return 2;
  }
  Engine engine{settings_, &StandardInput()};
  const Args rest(args.begin() + 1, args.end());
  return dispatchOps(engine, ctx, path + " " + std::string(resource->word), resource->ops, rest, rt, out, err);
}

}  // namespace zelk::ops
