// JSON documents as the gateway keeps them and gives them back.
//
// A Document is the text of one JSON value in one written form: no white
// space outside strings; every number exactly as its writer wrote it (an
// integer beyond 64 bits, 1.0 and 1e-400 come back as they went in);
// strings in UTF-8 with only the quote, the backslash and the control
// characters escaped (\b \f \n \r \t, the others as \u00XX, as Boost.JSON
// writes them); and the keys of each object unique (of a repeated key, the
// last value at the place of the first). Two documents hold the same JSON
// when their texts are equal.
//
// What is read from a client is what can be given back: one JSON value in
// UTF-8 (an escape of a lone UTF-16 surrogate reads as U+FFFD, as everywhere
// in the program), numbers within the range of a double (1e400 and -1e400
// are refused; their value cannot be read back by a JSON reader as a
// number), and arrays and objects nested at most kMaxDocumentDepth deep.
// Parse errors are one line that never quotes the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/platform/error.h"

namespace zelk::gateway {

// The deepest nesting of arrays and objects in a body and in anything the
// gateway stores ({} is 1 deep, a number 0). A record wraps an action's
// input in three more levels (the record, its "actions", the entry), so an
// action's input may be 253 deep.
inline constexpr size_t kMaxDocumentDepth = 256;

// A member of an object document: its key as written between its quotes
// (escapes kept, so a name without any, such as "id", compares equal to its
// text) and its value's text. Both are views into the document.
struct Member {
  std::string_view key;
  std::string_view value;
};

class Document {
 public:
  // {}
  Document();

  // Reads a client's JSON text (see above); maxDepth bounds its nesting
  // (a text that holds several records, a seed's, is one level deeper).
  static platform::Result<Document> Parse(std::string_view text, size_t maxDepth = kMaxDocumentDepth);
  // A JSON string of utf8, which must be valid UTF-8.
  static Document String(std::string_view utf8);

  const std::string& text() const { return text_; }
  std::string Take() && { return std::move(text_); }

  bool IsObject() const { return text_.front() == '{'; }
  bool IsArray() const { return text_.front() == '['; }
  bool IsString() const { return text_.front() == '"'; }
  bool IsNull() const { return text_ == "null"; }

  // The nesting of arrays and objects (read from the text, so its cost is
  // the text's length).
  size_t Depth() const;

  // A string's decoded text; nullopt for any other value.
  std::optional<std::string> AsString() const;

  // The value of an object's member named name (a name without escapes),
  // or nullopt (also when this is not an object).
  std::optional<Document> Find(std::string_view name) const;

  // Calls f(Member) for each member of an object, in order; nothing for
  // any other value.
  template <class F>
  void ForEachMember(F&& f) const {
    size_t at = 1;
    Member m;
    while (nextMember(&at, &m)) f(m);
  }

 private:
  friend class ObjectBuilder;
  friend Document AppendToArray(const Document& array, const Document& item);
  friend Document MergePatch(const Document& target, const Document& patch);
  explicit Document(std::string text) : text_(std::move(text)) {}
  bool nextMember(size_t* at, Member* m) const;

  std::string text_;
};

// An object document made member by member, in the order of the calls.
// The caller keeps the keys unique.
class ObjectBuilder {
 public:
  ObjectBuilder() : text_("{") {}
  // A member with a plain name (escaped here).
  ObjectBuilder& Add(std::string_view name, const Document& value);
  // A member of another object document, as it is.
  ObjectBuilder& Add(const Member& member);
  Document Finish() &&;

 private:
  void comma();
  std::string text_;
};

// array with item appended; a value that is not an array counts as [].
Document AppendToArray(const Document& array, const Document& item);

// RFC 7396: target with the merge patch applied. Members keep their places;
// new ones follow in the patch's order.
Document MergePatch(const Document& target, const Document& patch);

}  // namespace zelk::gateway
