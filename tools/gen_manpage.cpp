// Writes the manual page zelk(1): the hand-written template docs/man/zelk.1.in
// with its markers filled from the program's own help texts and tables
// (tools/cli_model.h).
//
//   gen_manpage --template FILE --date YYYY-MM-DD --output FILE
//
// Markers: @VERSION@ and @DATE@ anywhere; @SYNOPSIS@, @FOUNDATION_COMMANDS@,
// @GLOBAL_FLAGS@, @PROFILES@ and @TIER_COMMANDS@ alone on a line. A marker
// the generator does not know, or one it knows that the template lacks,
// fails the build.
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/extension/ops/table.h"
#include "tools/cli_model.h"
#include "tools/template.h"

namespace zelk::tools {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Text for a filled line: backslashes escaped, and a leading "." or "'"
// kept from being read as a request.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// A word the user types: hyphens as the minus sign, so that what is copied
// from the page is what the program reads.
std::string typed(const std::string& s) {
  std::string out;
  for (char c : escape(s)) {
    if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

bool allUpper(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  }
  return true;
}

// A usage line ("zelk auth login --profile NAME [--name NAME]") with
// commands and flags in bold and value names in italics; a flag and its
// value are kept on one output line.
std::string usageRoff(const std::string& line) {
  std::string out;
  std::istringstream in(line);
  bool afterFlag = false;
  for (std::string tok; in >> tok;) {
    std::string open, close;
    while (!tok.empty() && tok.front() == '[') {
      open += '[';
      tok.erase(0, 1);
    }
    while (!tok.empty() && tok.back() == ']') {
      close += ']';
      tok.pop_back();
    }
    std::string core;
    bool value = false;
    if (tok == "|") {
      core = "|";
    } else if (tok.size() > 2 && tok.front() == '<' && tok.back() == '>') {
      core = "\\fI" + typed(tok.substr(1, tok.size() - 2)) + "\\fR";
      value = true;
    } else if (allUpper(tok)) {
      core = "\\fI" + typed(tok) + "\\fR";
      value = true;
    } else {
      core = "\\fB" + typed(tok) + "\\fR";
      value = afterFlag && open.empty();  // --kind service-user
    }
    if (!out.empty()) out += value && afterFlag ? "\\~" : " ";
    out += open + core + close;
    afterFlag = tok.starts_with("-") && close.empty();
  }
  return out;
}

// Usage lines, each a paragraph of its own whose continuation lines are
// indented.
std::string usageBlock(const std::vector<std::string>& lines) {
  std::string out = ".PP\n.in +4n\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += ".br\n";
    out += ".ti -4n\n" + usageRoff(lines[i]) + "\n";
  }
  return out + ".in\n";
}

// A foundation command's help text after its title line: the Usage block as
// formatted lines, headed blocks as lists, other blocks as paragraphs.
std::string helpRoff(const std::string& help) {
  std::vector<std::string> lines = splitLines(help);
  std::string out;
  size_t i = 1;  // the title line is the row's own heading
  while (i < lines.size()) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    std::vector<std::string> block;
    for (; i < lines.size() && !lines[i].empty(); ++i) block.push_back(lines[i]);
    bool headed = block.size() > 1 && block[0].ends_with(":") && block[1].starts_with("  ");
    if (headed && block[0] == "Usage:") {
      std::vector<std::string> usage;
      for (size_t k = 1; k < block.size(); ++k) usage.push_back(block[k].substr(2));
      out += usageBlock(usage);
      continue;
    }
    out += ".PP\n";
    size_t k = 0;
    if (headed) out += escape(block[k++]) + "\n";
    for (; k < block.size(); ++k) {
      const std::string& l = block[k];
      if (headed && l.starts_with("  zelk ")) {
        // "  zelk auth login      Human interactive SSO/session flow."
        std::string rest = l.substr(2);
        size_t gap = rest.find("  ");
        std::string cmd = rest.substr(0, gap);
        std::string desc = gap == std::string::npos ? "" : rest.substr(rest.find_first_not_of(' ', gap));
        out += ".TP 4\n" + usageRoff(cmd) + "\n" + escape(desc) + "\n";
      } else if (headed) {
        out += ".IP \\(bu 2\n" + escape(l.substr(l.find_first_not_of(' '))) + "\n";
      } else {
        out += escape(l) + "\n";
      }
    }
  }
  return out;
}

std::string synopsis(const Model& m) { return ".PP\n" + usageRoff(m.usageLine) + "\n"; }

std::string foundation(const Model& m) {
  std::map<std::string, const std::string*> helps = {
      {"configure", &m.configureHelp}, {"auth", &m.authHelp}, {"sts", &m.stsHelp}};
  std::string out;
  // The root help's rows, in its order (the nodes that carry a description);
  // each command's own help text after its first row.
  for (const Command& c : m.foundation) {
    std::vector<std::pair<std::string, std::string>> rows;  // usage, description
    std::vector<std::pair<const Command*, std::string>> walk = {{&c, c.word}};
    for (size_t w = 0; w < walk.size(); ++w) {
      auto [node, path] = walk[w];
      if (!node->help.empty()) {
        std::string usage = "zelk " + path;
        if (!node->positionalName.empty()) usage += " " + node->positionalName;
        rows.emplace_back(usage, node->help);
      }
      for (const Command& child : node->children) walk.emplace_back(&child, path + " " + child.word);
    }
    for (size_t k = 0; k < rows.size(); ++k) {
      out += ".TP\n" + usageRoff(rows[k].first) + "\n" + escape(rows[k].second) + "\n";
      auto h = helps.find(c.word);
      if (k == 0 && h != helps.end()) out += ".RS\n" + helpRoff(*h->second) + ".RE\n";
    }
  }
  return out;
}

std::string flagRow(const Flag& f) {
  std::string head = "\\fB\\-\\-" + typed(f.name) + "\\fR";
  if (!f.placeholder.empty()) {
    head += f.kind == ValueKind::kChoices ? " \\fB" + typed(f.placeholder) + "\\fR" : " \\fI" + typed(f.placeholder) + "\\fR";
  }
  return ".TP\n" + head + "\n" + escape(f.help) + "\n";
}

std::string globalFlags(const Model& m) {
  std::string out;
  for (const Flag& f : m.globalFlags) out += flagRow(f);
  for (const Flag& f : m.outputFlags) out += flagRow(f);
  return out;
}

std::string profiles(const Model& m) {
  std::string out;
  for (const auto& p : m.profiles) {
    out += ".TP\n\\fB" + typed(p.Name) + "\\fR\n" + escape(p.Description) + "\n";
    out += ".RS\n.PD 0\n";
    out += ".TP 22\nAPI gateway\n" + escape(p.APIBaseURL) + "\n";
    out += ".TP 22\nAuthorisation server\n" + escape(p.AuthBaseURL) + "\n";
    out += ".TP 22\nDocumentation\n" + escape(p.DocsURL) + "\n";
    out += ".TP 22\nRegion\n" + escape(p.Region) + "\n";
    out += ".TP 22\nProduction\n" + std::string(p.Production ? "yes" : "no") + "\n";
    out += ".PD\n.RE\n";
  }
  return out;
}

// The flags shared by the body operations of a table, from the first one.
std::string bodyFlags(const std::vector<Operation>& ops) {
  for (const Operation& op : ops) {
    std::string out;
    for (const Flag& f : op.flags) {
      if (f.name == ops::kBodyFlag || f.name == ops::kBodyFileFlag || f.name == ops::kIdempotencyKeyFlag) {
        out += ".TP\n\\fB\\-\\-" + typed(f.name) + "\\fR \\fI" + typed(f.placeholder.substr(1, f.placeholder.size() - 2)) +
               "\\fR\n" + escape(f.help) + "\n";
      }
    }
    if (!out.empty()) return ".PP\nOperations that send a body accept:\n.RS\n" + out + ".RE\n";
  }
  return "";
}

std::string operationRows(const std::string& path, const std::vector<Operation>& ops) {
  std::string out;
  for (const Operation& op : ops) {
    out += ".TP\n" + usageRoff(path + " " + op.verb + op.synopsis) + "\n" + escape(op.help) + "\n";
  }
  return out;
}

std::string tierCommands(const Model& m) {
  std::string out;
  for (const Group& g : m.groups) {
    out += ".SS " + typed(g.name) + "\n" + escape(g.help) + "\n";
    if (!g.aliases.empty()) {
      out += ".PP\nAlso reached as";
      for (size_t i = 0; i < g.aliases.size(); ++i) {
        out += std::string(i == 0 ? " " : ", ") + "\\fB" + typed(g.aliases[i]) + "\\fR";
      }
      out += ".\n";
    }
    if (!g.twoLevel()) {
      out += bodyFlags(g.ops) + operationRows("zelk " + g.name, g.ops);
      continue;
    }
    out += ".PP\nResources:";
    for (size_t i = 0; i < g.resources.size(); ++i) {
      out += std::string(i == 0 ? " " : ", ") + "\\fB" + typed(g.resources[i].word) + "\\fR";
    }
    out += ".\n";
    std::vector<Operation> all;
    for (const Resource& r : g.resources) all.insert(all.end(), r.ops.begin(), r.ops.end());
    out += bodyFlags(all);
    for (const Resource& r : g.resources) {
      out += ".SS \"" + typed(g.name + " " + r.word) + "\"\n" + operationRows("zelk " + g.name + " " + r.word, r.ops);
    }
  }
  return out;
}

}  // namespace
}  // namespace zelk::tools

int main(int argc, char** argv) {
  using namespace zelk::tools;
  std::map<std::string, std::string> opts;
  for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  if (argc != 7 || !opts.contains("--template") || !opts.contains("--date") || !opts.contains("--output")) {
    std::cerr << "usage: gen_manpage --template FILE --date YYYY-MM-DD --output FILE\n";
    return 2;
  }
  try {
    const std::string& templ = opts["--template"];
    const std::string text = ReadTemplate(templ);
    Model m = BuildModel();
    const std::map<std::string, std::string> blocks = {
        {"@SYNOPSIS@", synopsis(m)},       {"@FOUNDATION_COMMANDS@", foundation(m)}, {"@GLOBAL_FLAGS@", globalFlags(m)},
        {"@PROFILES@", profiles(m)},       {"@TIER_COMMANDS@", tierCommands(m)},
    };
    const std::map<std::string, std::string> inlines = {{"@VERSION@", m.version}, {"@DATE@", opts["--date"]}};
    if (!WriteDocument(opts["--output"], FillTemplate(templ, text, blocks, inlines))) {
      std::cerr << "gen_manpage: cannot write " << opts["--output"] << "\n";
      return 1;
    }
  } catch (const TemplateError& e) {
    std::cerr << "gen_manpage: " << e.what() << "\n";
    return 1;
  } catch (const ModelError& e) {
    std::cerr << "gen_manpage: the program's help is not in the shape the generator reads: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
