/*
 * Builds the zelk command-line model by running and reading the program's own structures, and
 * checks each piece against a second reading so that any mismatch throws ModelError through fail.
 * BuildModel first makes the registry and confirms that "zelk help" prints the root help. It then
 * builds the foundation tree from the root-help rows before adding the usage lines of the
 * configure, auth and sts help texts; addUsage needs that order because it rejects a line whose
 * first command the rows lack. Global flags are checked against the runtime parsers, and groups
 * are read from the tier tables in name order.
 */
#include "tools/cli_model.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "cli/cmd/zelk/extensions.h"
#include "cli/extension/global_flags.h"
#include "cli/extension/ops/ops.h"
#include "cli/extension/ops/table.h"
#include "cli/extension/registry.h"
#include "cli/extension/root_help.h"
#include "cli/internal/cli/cli.h"
#include "cli/internal/cli/factory.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/http.h"
#include "cli/internal/platform/writer.h"
#include "cli/internal/version/version.h"

namespace zelk::tools {
namespace {

using extension::Args;
using platform::StringWriter;

// Every shape mismatch ends up here, so each message names its source so that the failed build
// points at the right help text.
[[noreturn]] void fail(const std::string& what) { throw ModelError(what); }

// Splits on '\n'. A trailing newline adds no empty last line, but blank inner lines stay as empty
// strings, which block() uses as its end marker: "a\n\nb\n" gives {"a", "", "b"}.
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

// Only spaces separate words, and runs of them collapse: "  a  b" gives {"a", "b"}.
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
  // The heading must equal a whole line, and the first such line is used.
  auto it = std::find(lines.begin(), lines.end(), heading);
  if (it == lines.end()) fail(std::string(source) + ": no \"" + std::string(heading) + "\" heading");
  std::vector<std::string> out;
  // The block may be empty when the heading is followed at once by a blank line or by the end of
  // the text.
  for (++it; it != lines.end() && !it->empty(); ++it) out.push_back(*it);
  return out;
}

// Accepts command words and literal choice values such as "auth" or "dry-run". It rejects
// "--profile", "NAME" and a leading hyphen.
bool isLowerWord(std::string_view s) {
  if (s.empty() || !(s[0] >= 'a' && s[0] <= 'z')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// Accepts placeholders such as "NAME" or "ACCESS_KEY"; a digit makes the test fail.
bool isUpperWord(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// Strips optional-part marks from both ends: "[--name" gives "--name", "NAME]" gives "NAME" and
// "|--json" gives "--json".
std::string stripBrackets(std::string s) {
  while (!s.empty() && (s.front() == '[' || s.front() == '|')) s.erase(0, 1);
  while (!s.empty() && s.back() == ']') s.pop_back();
  return s;
}

// What a placeholder of the foundation help texts stands for.
Flag foundationFlag(const std::string& name, const std::string& placeholder) {
  // Starts as kFree, which is what any placeholder not matched below stays, for example "<id>".
  Flag f{name, placeholder, ValueKind::kFree, {}, ""};
  if (placeholder.empty()) {
    f.kind = ValueKind::kSwitch;
  } else if (isLowerWord(placeholder)) {
    f.kind = ValueKind::kChoices;
    f.choices.push_back(placeholder);
  } else if (placeholder == "NAME") {
    // A NAME value is a built-in profile only for --profile; for any other flag it names a stored
    // credential.
    f.kind = name == "profile" ? ValueKind::kProfiles : ValueKind::kCredentials;
  } else if (placeholder == "FILE") {
    f.kind = ValueKind::kFiles;
  }
  return f;
}

// A flag named again on the same command keeps its first kind, placeholder and help. Only choices
// it has not seen yet are appended, in the order first met.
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

// The returned pointer points into the vector, and a later push_back may move the elements, so
// callers descend through it at once and keep only the newest pointer.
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
  // A line must start with the program name, or it is taken as foreign text.
  if (words.empty() || words[0] != "zelk") fail(std::string(source) + ": usage line \"" + usage + "\"");
  size_t i = 1;
  std::vector<std::string> path;
  while (i < words.size() && isLowerWord(words[i])) path.push_back(words[i++]);
  if (path.empty()) fail(std::string(source) + ": usage line without a command: \"" + usage + "\"");
  // Only the first word must already exist; deeper words such as "login" under "auth" are created
  // as needed.
  if (!FindCommand(roots, {path[0]})) {
    fail(std::string(source) + ": usage line for \"" + path[0] + "\", which the root help does not list");
  }
  std::vector<Command>* level = &roots;
  Command* node = nullptr;
  for (const auto& w : path) {
    node = findOrAdd(*level, w);
    level = &node->children;
  }
  // node is set here because path is non-empty, which was checked above.
  node->usage.push_back(usage);
  // Each remaining word must be a flag once its brackets are gone, and the next word becomes its
  // placeholder unless it is a flag. "--profile NAME [--name NAME]" yields profile:NAME and
  // name:NAME.
  while (i < words.size()) {
    std::string w = stripBrackets(words[i++]);
    if (!w.starts_with("--")) fail(std::string(source) + ": unexpected word \"" + w + "\" in \"" + usage + "\"");
    std::string placeholder;
    if (i < words.size()) {
      std::string next = stripBrackets(words[i]);
      // The raw word is compared because stripBrackets turns a lone "|" into an empty string; that
      // word is never taken as a placeholder.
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
    // Usage lines carry a two-space indent, which is dropped so that each stored line starts with
    // "zelk".
    if (!line.starts_with("  zelk ")) fail(std::string(source) + ": unexpected usage line \"" + line + "\"");
    out.push_back(line.substr(2));
  }
  if (out.empty()) fail(std::string(source) + ": empty Usage block");
  return out;
}

// The operations of one table, each with the flag set the engine defines for
// it and the synopsis the group help prints.
std::vector<Operation> operations(const ops::Settings& settings, ops::OpList table) {
  // Operations keep their table order. Only the body-file flag completes as paths, and every other
  // operation flag takes free text.
  std::vector<Operation> result;
  for (const ops::Op& op : table) {
    const std::vector<ops::OpFlag> flags = ops::OperationFlags(settings, op);
    Operation o{std::string(op.verb), std::string(op.method), std::string(op.path), std::string(op.help),
                ops::Synopsis(flags), {}};
    for (const ops::OpFlag& f : flags) {
      const ValueKind kind = f.name == ops::kBodyFileFlag ? ValueKind::kFiles : ValueKind::kFree;
      o.flags.push_back(Flag{std::string(f.name), std::string(f.value), kind, {}, f.usage});
    }
    result.push_back(std::move(o));
  }
  return result;
}

// A registered group, read from the tables it was made of.
Group readGroup(const extension::CommandGroup& g) {
  Group out{g.Name(), g.Aliases(), g.HelpShort(), {}, {}};
  const extension::TierGroup* tier = extension::FindTierGroup(out.name);
  if (!tier) fail(out.name + ": a registered group that the tier tables do not hold");
  // The vector comparison is ordered, so the same aliases listed in another order also fail.
  if (out.aliases != std::vector<std::string>(tier->aliases.begin(), tier->aliases.end())) {
    fail(out.name + ": aliases differ from the table");
  }
  if (out.help != tier->shortHelp) fail(out.name + ": short help differs from the table");
  out.ops = operations(*tier->settings, tier->ops);
  for (const ops::Resource& r : tier->resources) {
    out.resources.push_back(Resource{std::string(r.word), operations(*tier->settings, r.ops)});
  }
  // Resources are sorted by word, whatever order the table holds them in.
  std::sort(out.resources.begin(), out.resources.end(),
            [](const Resource& a, const Resource& b) { return a.word < b.word; });
  return out;
}

Flag globalFlag(const extension::GlobalFlag& g) {
  // Uses the same placeholder rules as the foundation texts, with the table's help line added.
  Flag f = foundationFlag(std::string(g.name), std::string(g.value));
  f.help = g.help;
  return f;
}

// The surroundings the generator runs commands in: no variables but the
// credential store's directory, somewhere harmless (the foundation commands
// locate the store before they look at their words; nothing here reads or
// writes it), and the process's clocks, random source and disk.
class GeneratorEnv final : public platform::Env {
 public:
  std::optional<std::string> Get(std::string_view name) const override {
    // Only this variable is answered; every other name reads as unset, so no user setting reaches
    // the commands the generator runs.
    if (name == "ZELK_CLI_HOME") return std::string("zelk-generator-no-store");
    return std::nullopt;
  }
  platform::Timestamp Now() const override { return process_.Now(); }
  platform::SteadyTime Monotonic() const override { return process_.Monotonic(); }
  void Sleep(std::chrono::steady_clock::duration d) override { process_.Sleep(d); }
  bool RandomBytes(uint8_t* buf, size_t n) override { return process_.RandomBytes(buf, n); }
  platform::FileSystem& Files() override { return process_.Files(); }

 private:
  // Everything except variables is passed to the process's default environment.
  platform::Env& process_ = platform::DefaultEnv();
};

}  // namespace

// An empty path gives nullptr. If several siblings share a word, the loop keeps the last one
// because it does not stop at a match.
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
  GeneratorEnv env;
  std::unique_ptr<platform::HttpClient> http = platform::NewHttpClient(env);  // sends nothing
  platform::StringReader noInput("");

  // The registry, exactly as the entry point builds it.
  extension::Registry registry = extension::NewRegistry();
  extension::RegisterAll(registry);
  if (!registry.Collisions().empty()) fail("the registry reports a name collision");

  Model m;
  m.version = version::Version;
  StringWriter help;
  // The root help is written straight from the registry, and then again through Run with "help";
  // the two must match byte for byte, and the run must exit 0.
  registry.writeRootHelp(help);
  m.rootHelp = help.str();
  {
    StringWriter out, err;
    if (registry.Run({"help"}, cli::NewFactory(out, err, env, *http, noInput)) != 0 || out.str() != m.rootHelp) {
      fail("\"zelk help\" is not the root help");
    }
  }
  m.usageLine = extension::kRootUsage;

  // Foundation commands: the root help's rows, then the usage lines of the
  // commands' own help texts.
  for (const extension::FoundationRow& row : extension::kFoundationRows) {
    const std::string left(row.words);
    std::vector<std::string> words = splitWords(left);
    std::vector<Command>* level = &m.foundation;
    Command* node = nullptr;
    size_t i = 0;
    // The leading lowercase words of a row form its path in the tree, which is created as needed.
    for (; i < words.size() && isLowerWord(words[i]); ++i) {
      node = findOrAdd(*level, words[i]);
      level = &node->children;
    }
    // A row that starts with no lowercase word gives no node and stops the build.
    if (!node) fail("root help: foundation row \"" + left + "\"");
    node->help = row.help;
    node->usage.push_back("zelk " + left);
    // At most one trailing uppercase word is allowed, and it becomes the positional. It completes
    // as a profile when the row's first word is "profiles", otherwise as a credential.
    if (i < words.size()) {
      if (!isUpperWord(words[i]) || i + 1 != words.size()) fail("root help: foundation row \"" + left + "\"");
      node->positionalName = words[i];
      node->positional = words[0] == "profiles" ? ValueKind::kProfiles : ValueKind::kCredentials;
    }
  }
  for (const Command& c : m.foundation) {
    if (c.word == "help") continue;  // answered by the registry, checked above
    StringWriter out, err;
    // Each listed command except help must report the "--help" request as handled, so the root
    // help lists nothing that the foundation tier lacks.
    if (!cli::RunFoundation({c.word, "--help"}, cli::NewFactory(out, err, env, *http, noInput)).handled) {
      fail("root help lists \"" + c.word + "\", which the foundation tier does not handle");
    }
  }
  m.configureHelp = cli::ConfigureHelp();
  m.authHelp = cli::AuthHelp();
  m.stsHelp = cli::STSHelp();
  // This runs after the rows so that addUsage finds each usage line's first word already in the
  // tree.
  for (const auto& [help, source] : {std::pair{&m.configureHelp, "configure help"}, {&m.authHelp, "auth help"},
                                     {&m.stsHelp, "sts help"}}) {
    for (const auto& u : usageLines(*help, source)) addUsage(m.foundation, u, source);
  }

  // Global flags: the framework flags and the JSON-output words.
  for (const extension::GlobalFlag& g : extension::kFrameworkFlags) {
    // A dummy value "x" follows each flag, so a flag that takes a value is also accepted.
    if (!extension::extractFrameworkFlags({"--" + std::string(g.name), "x"}).flags.contains(g.name)) {
      fail("--" + std::string(g.name) + " is listed as a framework flag but runtime resolution does not take it");
    }
    m.globalFlags.push_back(globalFlag(g));
  }
  for (const extension::GlobalFlag& g : extension::kOutputFlags) {
    Args words{"--" + std::string(g.name)};
    if (!g.value.empty()) words.emplace_back(g.value);
    // An output word is checked with its value when it has one, as the parser would see it on a
    // command line.
    if (!extension::parseOutput(words).first) fail(words[0] + " is listed as a JSON-output word but is none");
    m.outputFlags.push_back(globalFlag(g));
  }

  // Tier groups, in the root help's order.
  std::vector<extension::CommandGroup*> groups;
  for (const auto& g : registry.Groups()) groups.push_back(g.get());
  // Sorting by name gives the order the root help lists groups in, and the registry's own order is
  // not relied on.
  std::sort(groups.begin(), groups.end(), [](auto* a, auto* b) { return a->Name() < b->Name(); });
  for (auto* g : groups) m.groups.push_back(readGroup(*g));

  m.profiles = config::BuiltinProfiles();
  return m;
}

}  // namespace zelk::tools
