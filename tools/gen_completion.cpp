// Writes the bash, zsh and PowerShell completion scripts of zelk: each
// script is a hand-written file in its own language (tools/completion/
// zelk.bash.in, zelk.zsh.in, zelk.ps1.in), and this generator writes only
// the data it reads, from the program's own tables and help texts
// (tools/cli_model.h), in place of the template's @COMPLETION_DATA@ line.
//
//   gen_completion [--templates DIR] [--bash FILE] [--zsh FILE] [--powershell FILE]
//
// DIR defaults to the source tree's tools/completion. The scripts share one
// reading of the command line: JSON-output words are skipped wherever they
// stand; the first other word is a foundation command or a group word
// (aliases included); after a group word the framework flags (--auth,
// --profile, ...) and their values are skipped; a flat group takes a verb,
// the identity group a resource and then a verb; after the verb come the
// operation's flags. The data (words, flags and what their values are) is
// written as case statements (switch blocks in PowerShell) the scripts call.
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli_model.h"
#include "tools/template.h"

namespace zelk::tools {
namespace {

struct Entry {
  std::string word;
  std::string desc;
};

// Everything the scripts need, keyed the way the scripts look it up:
//   "top"                       the first word
//   "f:auth", "f:auth login"    foundation commands
//   "g:twins", "g:identity"     a group (its verbs, or its resources)
//   "r:identity role"           a resource of a two-level group (its verbs)
//   "o:twins get", "o:identity role get"   an operation (its flags)
struct Data {
  std::map<std::string, std::vector<Entry>> words;
  std::map<std::string, std::vector<Entry>> flags;
  std::map<std::string, std::string> positional;  // foundation key → value kind
  std::vector<std::pair<std::string, std::string>> groupOf;  // word → group name
  std::vector<std::string> twoLevel;
  std::vector<std::string> foundationWords;
  // What follows a flag: "free", "files", "profiles", "credentials" or
  // "choices WORD...". Foundation flags, operation flags and global flags
  // (framework and JSON-output) are separate name spaces.
  std::map<std::string, std::string> foundationValue, operationValue, globalValue;
  std::vector<Entry> globalFlags;  // framework flags, then JSON-output words
  std::vector<Entry> profiles;
  std::string version;
};

std::string kindText(const Flag& f) {
  switch (f.kind) {
    case ValueKind::kSwitch:
      return "switch";
    case ValueKind::kFree:
      return "free";
    case ValueKind::kProfiles:
      return "profiles";
    case ValueKind::kCredentials:
      return "credentials";
    case ValueKind::kFiles:
      return "files";
    case ValueKind::kChoices: {
      std::string s = "choices";
      for (const auto& c : f.choices) s += " " + c;
      return s;
    }
  }
  return "free";
}

void setKind(std::map<std::string, std::string>& space, const std::string& flag, const std::string& kind,
             const std::string& where) {
  auto [it, added] = space.emplace(flag, kind);
  if (!added && it->second != kind) {
    throw ModelError(where + ": " + flag + " takes " + kind + " here but " + it->second + " elsewhere");
  }
}

std::string flagDesc(const Flag& f) {
  if (!f.help.empty()) return f.help;
  return f.placeholder;
}

void addFoundation(Data& d, const Command& c, const std::string& key) {
  std::vector<Entry>& children = d.words[key];
  for (const Command& child : c.children) {
    std::string desc = child.help.empty() && !child.usage.empty() ? child.usage.front() : child.help;
    children.push_back({child.word, desc});
    addFoundation(d, child, key + " " + child.word);
  }
  if (children.empty()) d.words.erase(key);
  for (const Flag& f : c.flags) {
    d.flags[key].push_back({"--" + f.name, f.placeholder});
    if (f.kind != ValueKind::kSwitch) setKind(d.foundationValue, "--" + f.name, kindText(f), key);
  }
  if (c.positional != ValueKind::kSwitch) {
    Flag p{"", c.positionalName, c.positional, {}, ""};
    d.positional[key] = kindText(p);
  }
}

void addOperations(Data& d, const std::string& wordsKey, const std::string& opPrefix, const std::vector<Operation>& ops) {
  for (const Operation& op : ops) {
    d.words[wordsKey].push_back({op.verb, op.help});
    std::vector<Entry>& flags = d.flags[opPrefix + " " + op.verb];
    for (const Flag& f : op.flags) {
      flags.push_back({"--" + f.name, flagDesc(f)});
      setKind(d.operationValue, "--" + f.name, kindText(f), opPrefix + " " + op.verb);
    }
  }
}

Data collect(const Model& m) {
  Data d;
  d.version = m.version;
  std::vector<Entry>& top = d.words["top"];
  for (const Command& c : m.foundation) {
    top.push_back({c.word, c.help.empty() && !c.children.empty() ? c.children.front().help : c.help});
    d.foundationWords.push_back(c.word);
    addFoundation(d, c, "f:" + c.word);
  }
  for (const Group& g : m.groups) {
    top.push_back({g.name, g.help});
    d.groupOf.emplace_back(g.name, g.name);
    for (const auto& a : g.aliases) {
      top.push_back({a, "alias of " + g.name});
      d.groupOf.emplace_back(a, g.name);
    }
    if (g.twoLevel()) {
      d.twoLevel.push_back(g.name);
      for (const Resource& r : g.resources) {
        d.words["g:" + g.name].push_back({r.word, std::to_string(r.ops.size()) + " operations"});
        addOperations(d, "r:" + g.name + " " + r.word, "o:" + g.name + " " + r.word, r.ops);
      }
    } else {
      addOperations(d, "g:" + g.name, "o:" + g.name, g.ops);
    }
  }
  for (const Flag& f : m.globalFlags) {
    d.globalFlags.push_back({"--" + f.name, f.help});
    setKind(d.globalValue, "--" + f.name, kindText(f), "global flags");
  }
  for (const Flag& f : m.outputFlags) {
    d.globalFlags.push_back({"--" + f.name, f.help});
    setKind(d.globalValue, "--" + f.name, kindText(f), "JSON-output words");
  }
  for (const auto& p : m.profiles) d.profiles.push_back({p.Name, p.Description});
  return d;
}

// A word in single quotes, safe in bash and zsh.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string joinWords(const std::vector<Entry>& entries) {
  std::string s;
  for (const auto& e : entries) s += (s.empty() ? "" : " ") + e.word;
  return s;
}

// "word:description" for zsh's _describe; colons in the word escaped.
std::string described(const Entry& e) {
  std::string w;
  for (char c : e.word) {
    if (c == ':') w += '\\';
    w += c;
  }
  return e.desc.empty() ? w : w + ":" + e.desc;
}

// A case function that sets the variable var to a text for each key.
void caseText(std::string& out, const std::string& fn, const std::string& var,
              const std::map<std::string, std::string>& values) {
  out += fn + "() {\n  case $1 in\n";
  for (const auto& [k, v] : values) out += "    " + quote(k) + ") " + var + "=" + quote(v) + " ;;\n";
  out += "    *) return 1 ;;\n  esac\n}\n";
}

// --------------------------------------------------------------------------
// bash

std::string bashData(const Data& d) {
  std::string out = "__zelk_foundation=" + quote([&] {
    std::string s;
    for (const auto& w : d.foundationWords) s += (s.empty() ? "" : " ") + w;
    return s;
  }()) + "\n";
  std::string framework, output;
  for (const auto& e : d.globalFlags) {
    std::string& into = (e.word == "--json" || e.word == "--output") ? output : framework;
    into += (into.empty() ? "" : " ") + e.word;
  }
  out += "__zelk_framework=" + quote(framework) + "\n";
  out += "__zelk_output=" + quote(output) + "\n";
  out += "__zelk_two_level=" + quote(joinWords([&] {
    std::vector<Entry> v;
    for (const auto& g : d.twoLevel) v.push_back({g, ""});
    return v;
  }())) + "\n";
  out += "__zelk_profiles=" + quote(joinWords(d.profiles)) + "\n\n";

  out += "# The group a word names (its name or an alias), in _zelk_r.\n__zelk_group() {\n  case $1 in\n";
  for (const auto& [word, group] : d.groupOf) out += "    " + quote(word) + ") _zelk_r=" + quote(group) + " ;;\n";
  out += "    *) return 1 ;;\n  esac\n}\n\n";

  std::map<std::string, std::string> words, flags;
  for (const auto& [k, v] : d.words) words[k] = joinWords(v);
  for (const auto& [k, v] : d.flags) flags[k] = joinWords(v);
  out += "# The words that may follow in a context, in _zelk_r.\n";
  caseText(out, "__zelk_words", "_zelk_r", words);
  out += "\n# The flags of a foundation command or an operation, in _zelk_r.\n";
  caseText(out, "__zelk_flags", "_zelk_r", flags);
  out += "\n# The value a foundation command takes as a plain word, in _zelk_r.\n";
  caseText(out, "__zelk_positional", "_zelk_r", d.positional);
  out += "\n# What follows a flag of a foundation command, of an operation, or a global flag.\n";
  caseText(out, "__zelk_foundation_value", "_zelk_r", d.foundationValue);
  caseText(out, "__zelk_operation_value", "_zelk_r", d.operationValue);
  caseText(out, "__zelk_global_value", "_zelk_r", d.globalValue);
  return out;
}

// --------------------------------------------------------------------------
// zsh

// A case function that sets _zelk_a to an array of "word:description" items.
void caseArray(std::string& out, const std::string& fn, const std::map<std::string, std::vector<Entry>>& values) {
  out += fn + "() {\n  case $1 in\n";
  for (const auto& [k, entries] : values) {
    out += "    (" + quote(k) + ") _zelk_a=(";
    for (const auto& e : entries) out += "\n      " + quote(described(e));
    out += "\n    ) ;;\n";
  }
  out += "    (*) return 1 ;;\n  esac\n}\n";
}

void zshCaseText(std::string& out, const std::string& fn, const std::map<std::string, std::string>& values) {
  out += fn + "() {\n  case $1 in\n";
  for (const auto& [k, v] : values) out += "    (" + quote(k) + ") _zelk_r=" + quote(v) + " ;;\n";
  out += "    (*) return 1 ;;\n  esac\n}\n";
}

std::string zshData(const Data& d) {
  std::string out;
  std::string framework;
  for (const auto& e : d.globalFlags) {
    if (e.word != "--json" && e.word != "--output") framework += (framework.empty() ? "" : " ") + e.word;
  }
  std::string foundation;
  for (const auto& w : d.foundationWords) foundation += (foundation.empty() ? "" : " ") + w;
  std::string twoLevel;
  for (const auto& g : d.twoLevel) twoLevel += (twoLevel.empty() ? "" : " ") + g;
  out += "__zelk_foundation=" + quote(foundation) + "\n";
  out += "__zelk_framework=" + quote(framework) + "\n";
  out += "__zelk_two_level=" + quote(twoLevel) + "\n";
  out += "__zelk_global_entries=(";
  for (const auto& e : d.globalFlags) out += "\n  " + quote(described(e));
  out += "\n)\n\n";

  out += "# The profiles, as name:description, in _zelk_a.\n__zelk_profiles() {\n  _zelk_a=(";
  for (const auto& e : d.profiles) out += "\n    " + quote(described(e));
  out += "\n  )\n}\n\n";

  out += "# The group a word names (its name or an alias), in _zelk_r.\n__zelk_group() {\n  case $1 in\n";
  for (const auto& [word, group] : d.groupOf) out += "    (" + quote(word) + ") _zelk_r=" + quote(group) + " ;;\n";
  out += "    (*) return 1 ;;\n  esac\n}\n\n";

  out += "# The words that may follow in a context, as word:description, in _zelk_a.\n";
  caseArray(out, "__zelk_words", d.words);
  out += "\n# The flags of a foundation command or an operation, in _zelk_a.\n";
  caseArray(out, "__zelk_flags", d.flags);
  out += "\n# The value a foundation command takes as a plain word, in _zelk_r.\n";
  zshCaseText(out, "__zelk_positional", d.positional);
  out += "\n# What follows a flag of a foundation command, of an operation, or a global flag.\n";
  zshCaseText(out, "__zelk_foundation_value", d.foundationValue);
  zshCaseText(out, "__zelk_operation_value", d.operationValue);
  zshCaseText(out, "__zelk_global_value", d.globalValue);
  return out;
}

// --------------------------------------------------------------------------
// PowerShell

// A text in single quotes for PowerShell. Besides ', PowerShell takes the
// typographic single quotes U+2018 to U+201B as quote marks too; each is
// doubled to stand for itself.
std::string psQuote(const std::string& s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      out += s.substr(i, 3) + s.substr(i, 3);
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out + "'";
}

std::string psList(const std::vector<std::string>& items) {
  std::string out = "@(";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + psQuote(items[i]);
  return out + ")";
}

// A function that returns, for each key, a flat list of word and
// description pairs; nothing for an unknown key. Keys match exactly and
// with regard to case, as zelk matches its words.
void psPairs(std::string& out, const std::string& fn, const std::map<std::string, std::vector<Entry>>& values) {
  out += "function " + fn + " {\n  param([string]$Key)\n  switch -CaseSensitive -Exact ($Key) {\n";
  for (const auto& [k, v] : values) {
    std::vector<std::string> flat;
    for (const auto& e : v) {
      flat.push_back(e.word);
      flat.push_back(e.desc.empty() ? e.word : e.desc);
    }
    out += "    " + psQuote(k) + " { " + psList(flat) + " }\n";
  }
  out += "  }\n}\n";
}

// A function that returns one text for each key; nothing for an unknown key.
void psText(std::string& out, const std::string& fn, const std::map<std::string, std::string>& values) {
  out += "function " + fn + " {\n  param([string]$Key)\n  switch -CaseSensitive -Exact ($Key) {\n";
  for (const auto& [k, v] : values) out += "    " + psQuote(k) + " { " + psQuote(v) + " }\n";
  out += "  }\n}\n";
}

// Windows PowerShell 5.1 reads a script without a byte-order mark in the
// system's ANSI code page, which would garble the descriptions' non-ASCII
// letters ("—", "…"); with the UTF-8 mark every PowerShell reads UTF-8.
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

std::string powershellData(const Data& d) {
  std::string out;
  std::vector<std::string> framework, frameworkPairs, outputPairs, twoLevel, profiles;
  for (const auto& e : d.globalFlags) {
    const bool output = e.word == "--json" || e.word == "--output";
    if (!output) framework.push_back(e.word);
    auto& pairs = output ? outputPairs : frameworkPairs;
    pairs.push_back(e.word);
    pairs.push_back(e.desc.empty() ? e.word : e.desc);
  }
  for (const auto& g : d.twoLevel) twoLevel.push_back(g);
  for (const auto& p : d.profiles) {
    profiles.push_back(p.word);
    profiles.push_back(p.desc.empty() ? p.word : p.desc);
  }
  out += "$script:ZelkFoundation = " + psList(d.foundationWords) + "\n";
  out += "$script:ZelkFramework = " + psList(framework) + "\n";
  out += "$script:ZelkFrameworkPairs = " + psList(frameworkPairs) + "\n";
  out += "$script:ZelkOutputPairs = " + psList(outputPairs) + "\n";
  out += "$script:ZelkTwoLevel = " + psList(twoLevel) + "\n";
  out += "$script:ZelkProfiles = " + psList(profiles) + "\n\n";

  std::map<std::string, std::string> groupOf(d.groupOf.begin(), d.groupOf.end());
  out += "# The group a word names (its name or an alias).\n";
  psText(out, "__ZelkGroup", groupOf);
  out += "\n# The words that may follow in a context, as word and description pairs.\n";
  psPairs(out, "__ZelkWords", d.words);
  out += "\n# The flags of a foundation command or an operation, as word and description pairs.\n";
  psPairs(out, "__ZelkFlags", d.flags);
  out += "\n# The value a foundation command takes as a plain word.\n";
  psText(out, "__ZelkPositional", d.positional);
  out += "\n# What follows a flag of a foundation command, of an operation, or a global flag.\n";
  psText(out, "__ZelkFoundationValue", d.foundationValue);
  psText(out, "__ZelkOperationValue", d.operationValue);
  psText(out, "__ZelkGlobalValue", d.globalValue);
  return out;
}

}  // namespace
}  // namespace zelk::tools

int main(int argc, char** argv) {
  using namespace zelk::tools;
  // Each script's template and how its data is written, by option.
  struct Script {
    const char* templateName;
    std::string (*data)(const Data&);
    std::string_view before;  // bytes before the filled template
  };
  const std::map<std::string, Script> scripts = {
      {"--bash", {"zelk.bash.in", bashData, ""}},
      {"--zsh", {"zelk.zsh.in", zshData, ""}},
      {"--powershell", {"zelk.ps1.in", powershellData, kUtf8ByteOrderMark}},
  };
  std::string templates = ZELK_COMPLETION_TEMPLATES;
  std::map<std::string, std::string> paths;  // --bash, --zsh, --powershell
  bool usage = argc < 3 || argc % 2 == 0;
  for (int i = 1; !usage && i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--templates") {
      templates = argv[i + 1];
    } else if (scripts.contains(opt)) {
      paths[opt] = argv[i + 1];
    } else {
      usage = true;
    }
  }
  if (usage || paths.empty()) {
    std::cerr << "usage: gen_completion [--templates DIR] [--bash FILE] [--zsh FILE] [--powershell FILE]\n";
    return 2;
  }
  try {
    Data d = collect(BuildModel());
    for (const auto& [opt, path] : paths) {
      const Script& s = scripts.at(opt);
      const std::string name = templates + "/" + s.templateName;
      const std::string text =
          std::string(s.before) + FillTemplate(name, ReadTemplate(name), {{"@COMPLETION_DATA@", s.data(d)}},
                                               {{"@VERSION@", d.version}});
      if (!WriteDocument(path, text)) {
        std::cerr << "gen_completion: cannot write " << path << "\n";
        return 1;
      }
    }
  } catch (const TemplateError& e) {
    std::cerr << "gen_completion: " << e.what() << "\n";
    return 1;
  } catch (const ModelError& e) {
    std::cerr << "gen_completion: the program's help is not in the shape the generator reads: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
