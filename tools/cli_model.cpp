#include "tools/cli_model.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "Morix/cli/extension/groups.h"
#include "Morix/cli/extension/identity.h"
#include "Morix/cli/extension/register.h"
#include "cli/extension/ops/table.h"
#include "cli/extension/registry.h"
#include "cli/internal/auth/store.h"
#include "cli/internal/cli/cli.h"
#include "cli/internal/platform/context.h"
#include "cli/internal/platform/writer.h"
#include "cli/internal/version/version.h"
#include "pellomire/cli/extension/register.h"
#include "tarnel/cli/extension/register.h"

namespace zelk::tools {
namespace {

using extension::Args;
using platform::StringWriter;

[[noreturn]] void fail(const std::string& what) { throw ModelError(what); }

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    size_t end = s.find(' ', pos);
    if (end == std::string_view::npos) end = s.size();
    if (end > pos) words.emplace_back(s.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// The lines of the block that follows a heading line, up to the next empty
// line.
std::vector<std::string> block(const std::vector<std::string>& lines, std::string_view heading,
                               std::string_view source) {
  auto it = std::find(lines.begin(), lines.end(), heading);
  if (it == lines.end()) fail(std::string(source) + ": no \"" + std::string(heading) + "\" heading");
  std::vector<std::string> out;
  for (++it; it != lines.end() && !it->empty(); ++it) out.push_back(*it);
  return out;
}

// "  left part   description" → {left part, description}.
std::pair<std::string, std::string> twoColumns(const std::string& line, std::string_view source) {
  if (!line.starts_with("  ")) fail(std::string(source) + ": unexpected line \"" + line + "\"");
  std::string_view rest = std::string_view(line).substr(2);
  size_t gap = rest.find("  ");
  if (gap == std::string_view::npos) fail(std::string(source) + ": no description column in \"" + line + "\"");
  std::string_view desc = rest.substr(gap);
  desc.remove_prefix(desc.find_first_not_of(' '));
  return {std::string(rest.substr(0, gap)), std::string(desc)};
}

bool isLowerWord(std::string_view s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

bool isUpperWord(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

std::string stripBrackets(std::string s) {
  while (!s.empty() && (s.front() == '[' || s.front() == '|')) s.erase(0, 1);
  while (!s.empty() && s.back() == ']') s.pop_back();
  return s;
}

// What a placeholder of the foundation help texts stands for.
Flag foundationFlag(const std::string& name, const std::string& placeholder) {
  Flag f{name, placeholder, ValueKind::kFree, {}, ""};
  if (placeholder.empty()) {
    f.kind = ValueKind::kSwitch;
  } else if (isLowerWord(placeholder)) {
    f.kind = ValueKind::kChoices;
    f.choices.push_back(placeholder);
  } else if (placeholder == "NAME") {
    f.kind = name == "profile" ? ValueKind::kProfiles : ValueKind::kCredentials;
  } else if (placeholder == "FILE") {
    f.kind = ValueKind::kFiles;
  }
  return f;
}

void mergeFlag(std::vector<Flag>& flags, Flag f) {
  for (Flag& have : flags) {
    if (have.name != f.name) continue;
    for (auto& c : f.choices) {
      if (std::find(have.choices.begin(), have.choices.end(), c) == have.choices.end()) have.choices.push_back(c);
    }
    return;
  }
  flags.push_back(std::move(f));
}

Command* findOrAdd(std::vector<Command>& nodes, const std::string& word) {
  for (Command& c : nodes) {
    if (c.word == word) return &c;
  }
  nodes.push_back(Command{word, "", {}, {}, {}, ValueKind::kSwitch, ""});
  return &nodes.back();
}

// One usage line of a foundation help text ("zelk auth login --profile NAME
// [--name NAME]") into the tree. Its first word must already be a
// foundation command of the root help.
void addUsage(std::vector<Command>& roots, const std::string& usage, std::string_view source) {
  std::vector<std::string> words = splitWords(usage);
  if (words.empty() || words[0] != "zelk") fail(std::string(source) + ": usage line \"" + usage + "\"");
  size_t i = 1;
  std::vector<std::string> path;
  while (i < words.size() && isLowerWord(words[i])) path.push_back(words[i++]);
  if (path.empty()) fail(std::string(source) + ": usage line without a command: \"" + usage + "\"");
  if (!FindCommand(roots, {path[0]})) {
    fail(std::string(source) + ": usage line for \"" + path[0] + "\", which the root help does not list");
  }
  std::vector<Command>* level = &roots;
  Command* node = nullptr;
  for (const auto& w : path) {
    node = findOrAdd(*level, w);
    level = &node->children;
  }
  node->usage.push_back(usage);
  while (i < words.size()) {
    std::string w = stripBrackets(words[i++]);
    if (!w.starts_with("--")) fail(std::string(source) + ": unexpected word \"" + w + "\" in \"" + usage + "\"");
    std::string placeholder;
    if (i < words.size()) {
      std::string next = stripBrackets(words[i]);
      if (!next.starts_with("--") && words[i] != "|") {
        placeholder = next;
        ++i;
      }
    }
    mergeFlag(node->flags, foundationFlag(w.substr(2), placeholder));
  }
}

// The usage lines ("  zelk ...") of a help text's Usage block.
std::vector<std::string> usageLines(const std::string& help, std::string_view source) {
  std::vector<std::string> out;
  for (const auto& line : block(splitLines(help), "Usage:", source)) {
    if (!line.starts_with("  zelk ")) fail(std::string(source) + ": unexpected usage line \"" + line + "\"");
    out.push_back(line.substr(2));
  }
  if (out.empty()) fail(std::string(source) + ": empty Usage block");
  return out;
}

// The flags of one operation: the engine's own flag set (its usage block,
// asked for with -h) with the value names of the group help's synopsis.
std::vector<Flag> operationFlags(extension::CommandGroup& group, const Args& prefix, const std::string& verb,
                                 const std::string& synopsis, const std::string& where) {
  // Value names in synopsis order.
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::string> words = splitWords(synopsis);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = stripBrackets(words[i]);
    if (!w.starts_with("--")) continue;
    std::string value = i + 1 < words.size() ? stripBrackets(words[i + 1]) : "";
    if (!value.starts_with("<")) fail(where + ": synopsis flag " + w + " without a value name");
    shown.emplace_back(w.substr(2), value);
  }

  Args args = prefix;
  args.push_back(verb);
  args.push_back("-h");
  StringWriter out, err;
  int status = group.Run(platform::Context::Background(), args, extension::Runtime{}, out, err);
  std::vector<std::string> lines = splitLines(err.str());
  if (status != 2 || !out.str().empty() || lines.empty() || !lines[0].starts_with("Usage of ")) {
    fail(where + ": -h did not give the engine's usage block");
  }
  // Pairs of lines: "  -name string" and "    \tusage text".
  std::map<std::string, std::string> usage;
  for (size_t i = 1; i < lines.size(); i += 2) {
    const std::string& line = lines[i];
    if (!line.starts_with("  -") || !line.ends_with(" string")) fail(where + ": usage line \"" + line + "\"");
    std::string name = line.substr(3, line.size() - 3 - 7);
    std::string text = i + 1 < lines.size() ? lines[i + 1] : "";
    if (!text.starts_with("    \t")) fail(where + ": no usage text for -" + name);
    usage[name] = text.substr(5);
  }

  std::vector<Flag> flags;
  for (const auto& [name, value] : shown) {
    auto it = usage.find(name);
    if (it == usage.end()) fail(where + ": the help shows --" + name + ", which the engine does not define");
    Flag f{name, value, value == "<path>" ? ValueKind::kFiles : ValueKind::kFree, {}, it->second};
    flags.push_back(std::move(f));
    usage.erase(it);
  }
  if (!usage.empty()) fail(where + ": the engine defines -" + usage.begin()->first + ", which the help does not show");
  return flags;
}

// The operations of one table, with their synopses taken from the group
// help and their flags from the engine.
std::vector<Operation> operations(extension::CommandGroup& group, const Args& prefix, ops::OpList table,
                                  const std::string& groupPath) {
  Args helpArgs = prefix;
  helpArgs.push_back("help");
  StringWriter out, err;
  if (group.Run(platform::Context::Background(), helpArgs, extension::Runtime{}, out, err) != 0) {
    fail(groupPath + ": help failed");
  }
  std::vector<std::string> lines = block(splitLines(out.str()), "Subcommands:", groupPath + " help");
  if (lines.size() != table.size()) fail(groupPath + ": the help lists a different number of operations");

  std::vector<Operation> result;
  for (size_t i = 0; i < table.size(); ++i) {
    const ops::Op op = table[i];
    Operation o{std::string(op.verb), std::string(op.method), std::string(op.path), std::string(op.help), "", {}};
    const std::string& line = lines[i];
    std::string lead = "  " + o.verb + " ";
    if (!line.starts_with(lead)) fail(groupPath + ": help line \"" + line + "\" is not for " + o.verb);
    std::string_view rest = std::string_view(line).substr(lead.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    if (!rest.starts_with(o.help)) fail(groupPath + " " + o.verb + ": help text differs from the table");
    o.synopsis = std::string(rest.substr(o.help.size()));
    o.flags = operationFlags(group, prefix, o.verb, o.synopsis, groupPath + " " + o.verb);
    result.push_back(std::move(o));
  }
  return result;
}

std::vector<std::string> toStrings(ops::TextList words) {
  return std::vector<std::string>(words.begin(), words.end());
}

std::optional<ops::GroupTable> findTable(std::string_view name) {
  for (auto tables : {morix::FlatGroups(), tarnel::Groups(), pellomire::Groups()}) {
    if (auto t = ops::FindGroup(tables, name)) return t;
  }
  return std::nullopt;
}

Group readGroup(extension::CommandGroup& g) {
  Group out{g.Name(), g.Aliases(), g.HelpShort(), {}, {}};
  const std::string groupPath = "zelk " + out.name;
  if (out.name == morix::kIdentityName) {
    if (out.aliases != toStrings(morix::kIdentityAliases)) fail("identity: aliases differ from the table");
    for (const ops::Resource& r : morix::IdentityResources()) {
      std::string word(r.word);
      out.resources.push_back(Resource{word, operations(g, {word}, r.ops, groupPath + " " + word)});
    }
    std::sort(out.resources.begin(), out.resources.end(),
              [](const Resource& a, const Resource& b) { return a.word < b.word; });
    return out;
  }
  const std::optional<ops::GroupTable> table = findTable(out.name);
  if (!table) fail(out.name + ": a registered group whose operation table the generator does not know");
  if (out.aliases != toStrings(table->aliases)) fail(out.name + ": aliases differ from the table");
  if (out.help != table->shortHelp) fail(out.name + ": short help differs from the table");
  out.ops = operations(g, {}, table->ops, groupPath);
  return out;
}

void setEnv(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

}  // namespace

const Command* FindCommand(const std::vector<Command>& roots, const std::vector<std::string>& path) {
  const std::vector<Command>* level = &roots;
  const Command* node = nullptr;
  for (const auto& w : path) {
    node = nullptr;
    for (const Command& c : *level) {
      if (c.word == w) node = &c;
    }
    if (!node) return nullptr;
    level = &node->children;
  }
  return node;
}

Model BuildModel() {
  // The foundation commands locate the credential store before they look at
  // their words; point it somewhere harmless. Nothing here reads or writes it.
  setEnv("ZELK_CLI_HOME", "zelk-generator-no-store");

  // The registry, exactly as the entry point builds it.
  extension::Registry registry = extension::NewRegistry();
  morix::Register(registry);
  pellomire::Register(registry);
  tarnel::Register(registry);
  if (!registry.Collisions().empty()) fail("the registry reports a name collision");

  Model m;
  m.version = version::Version;
  StringWriter help;
  registry.writeRootHelp(help);
  m.rootHelp = help.str();
  {
    StringWriter out, err;
    if (registry.Run({"help"}, out, err) != 0 || out.str() != m.rootHelp) fail("\"zelk help\" is not the root help");
  }
  const std::vector<std::string> lines = splitLines(m.rootHelp);

  std::vector<std::string> usage = block(lines, "Usage:", "root help");
  if (usage.size() != 1 || !usage[0].starts_with("  zelk ")) fail("root help: one usage line expected");
  m.usageLine = usage[0].substr(2);

  // Foundation commands: the root help's rows, then the usage lines of the
  // commands' own help texts.
  for (const auto& line : block(lines, "Foundation commands:", "root help")) {
    auto [left, desc] = twoColumns(line, "root help");
    std::vector<std::string> words = splitWords(left);
    std::vector<Command>* level = &m.foundation;
    Command* node = nullptr;
    size_t i = 0;
    for (; i < words.size() && isLowerWord(words[i]); ++i) {
      node = findOrAdd(*level, words[i]);
      level = &node->children;
    }
    if (!node) fail("root help: foundation row \"" + line + "\"");
    node->help = desc;
    node->usage.push_back("zelk " + left);
    if (i < words.size()) {
      if (!isUpperWord(words[i]) || i + 1 != words.size()) fail("root help: foundation row \"" + line + "\"");
      node->positionalName = words[i];
      node->positional = words[0] == "profiles" ? ValueKind::kProfiles : ValueKind::kCredentials;
    }
  }
  for (const Command& c : m.foundation) {
    if (c.word == "help") continue;  // answered by the registry, checked above
    StringWriter out, err;
    if (!cli::RunFoundation({c.word, "--help"}, out, err).handled) {
      fail("root help lists \"" + c.word + "\", which the foundation tier does not handle");
    }
  }
  auth::Store noStore;
  {
    StringWriter out, err;
    cli::runConfigure({"help"}, out, err, false, noStore);
    m.configureHelp = out.str();
  }
  {
    StringWriter out, err;
    cli::runAuth({"help"}, out, err, false, noStore);
    m.authHelp = out.str();
  }
  {
    StringWriter out, err;
    cli::runSTS({"help"}, out, err, false, nullptr);
    m.stsHelp = out.str();
  }
  for (const auto& [help, source] : {std::pair{&m.configureHelp, "configure help"}, {&m.authHelp, "auth help"},
                                     {&m.stsHelp, "sts help"}}) {
    for (const auto& u : usageLines(*help, source)) addUsage(m.foundation, u, source);
  }

  // Global flags: the framework flags and the JSON-output words.
  for (const auto& line : block(lines, "Global flags:", "root help")) {
    auto [left, desc] = twoColumns(line, "root help");
    std::vector<std::string> words = splitWords(left);
    if (words.empty() || words.size() > 2 || !words[0].starts_with("--")) fail("root help: global flag \"" + line + "\"");
    Flag f = foundationFlag(words[0].substr(2), words.size() == 2 ? words[1] : "");
    f.help = desc;
    if (extension::parseOutput({words[0]}).first) {
      m.outputFlags.push_back(f);
      continue;
    }
    if (!extension::extractFrameworkFlags({words[0], "x"}).flags.contains(f.name)) {
      fail("root help lists " + words[0] + ", which is neither a framework flag nor a JSON-output word");
    }
    m.globalFlags.push_back(f);
  }
  // Accepted after the group word though the root help does not list them.
  for (Flag f : {Flag{"context-id", "ID", ValueKind::kFree, {}, "Session context id sent with this invocation."},
                 Flag{"region", "REGION", ValueKind::kFree, {}, "Region of the signing scope for this invocation."}}) {
    if (!extension::extractFrameworkFlags({"--" + f.name, "x"}).flags.contains(f.name)) {
      fail("--" + f.name + " is no longer a framework flag");
    }
    m.globalFlags.push_back(f);
  }
  if (!extension::parseOutput({"--output", "json"}).first || !cli::parseOutput({"--output=json"}).first) {
    fail("--output json is no longer a JSON-output word");
  }
  m.outputFlags.push_back(Flag{"output", "json", ValueKind::kChoices, {"json"}, "The same as --json."});

  // Tier groups, in the root help's order.
  std::vector<extension::CommandGroup*> groups;
  for (const auto& g : registry.Groups()) groups.push_back(g.get());
  std::sort(groups.begin(), groups.end(), [](auto* a, auto* b) { return a->Name() < b->Name(); });
  for (auto* g : groups) m.groups.push_back(readGroup(*g));

  m.profiles = config::BuiltinProfiles();
  return m;
}

}  // namespace zelk::tools
