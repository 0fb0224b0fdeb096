// Templates of the generated documents: a hand-written file in its own
// language with markers the generators fill from the program's model
// (tools/cli_model.h). A block marker (@NAME@ alone on a line) stands for a
// text of whole lines; an inline marker (@NAME@ anywhere) for a word.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace zelk::tools {

// A template that cannot be filled; the text names the line, or the marker.
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole file, or a TemplateError when it cannot be read.
std::string ReadTemplate(const std::string& path);

// The template read from name with every marker replaced: each line that is a key of
// blocks by that text (whole lines, ending in a newline), each key of
// inlines by its value wherever it stands. A marker of neither map, a block
// marker not alone on its line, or a marker the template lacks is a
// TemplateError ("NAME:LINE: unknown or misplaced marker @X@", "NAME has
// no @X@ marker"). Every line of the result ends in a newline.
std::string FillTemplate(const std::string& name, const std::string& text, const std::map<std::string, std::string>& blocks,
                         const std::map<std::string, std::string>& inlines);

// Writes text to path in full; false when it cannot.
bool WriteDocument(const std::string& path, const std::string& text);

}  // namespace zelk::tools
