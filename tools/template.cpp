/*
 * Reads a template file whole, fills its markers from two maps, and writes the result.
 * FillTemplate works line by line: a line equal to a block key becomes that block's text, and
 * inline keys are replaced inside other lines.
 */
#include "tools/template.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace zelk::tools {

std::string ReadTemplate(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TemplateError("cannot read " + path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string FillTemplate(const std::string& name, const std::string& text, const std::map<std::string, std::string>& blocks,
                         const std::map<std::string, std::string>& inlines) {
  std::string out;
  std::map<std::string, int> used;
  const std::regex marker("@[A-Z_]+@");
  std::istringstream in(text);
  int lineNo = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNo;
    if (auto b = blocks.find(line); b != blocks.end()) {
      out += b->second;
      ++used[line];
      continue;
    }
    for (const auto& [k, v] : inlines) {
      // Moving pos past the inserted value stops a value that contains its own key from being
      // replaced again.
      for (size_t pos = 0; (pos = line.find(k, pos)) != std::string::npos; pos += v.size()) {
        line.replace(pos, k.size(), v);
        ++used[k];
      }
    }
    std::smatch left;
    // Runs after inline replacement, so it catches unknown markers and block markers that share a
    // line with other text.
    if (std::regex_search(line, left, marker)) {
      throw TemplateError(name + ":" + std::to_string(lineNo) + ": unknown or misplaced marker " + left.str());
    }
    out += line + "\n";
  }
  for (const auto& all : {blocks, inlines}) {
    for (const auto& [k, v] : all) {
      // used counts only markers that were found, so a key whose marker never appears fails here.
      if (!used.contains(k)) throw TemplateError(name + " has no " + k + " marker");
    }
  }
  return out;
}

bool WriteDocument(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  // The state after close reflects a failed open, write or flush alike.
  return static_cast<bool>(f);
}

}  // namespace zelk::tools
