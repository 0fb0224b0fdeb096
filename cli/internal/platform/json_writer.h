// The one JSON writer of the program: two-space indentation, no prefix,
// members in the order they are written (callers write records in
// declaration order and maps in ascending byte order of their keys), and
// strings escaped as the program's JSON output requires:
//   \" \\ and the short escapes \b \f \n \r \t; \u00XX for other controls;
//   <, > and & as \u003c, \u003e, \u0026; U+2028 and U+2029 escaped;
//   each byte that is not valid UTF-8 replaced by U+FFFD.
// Empty objects and arrays print as {} and [].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::platform {

// How a byte that is not valid UTF-8 is replaced: by the escape \ufffd
// (text handed to the writer as is), or by the character U+FFFD itself
// (text that was decoded from JSON, where the decoder made the swap).
enum class InvalidUtf8 { kEscape, kReplace };

// Appends s as a JSON string literal (with the quotes).
void AppendJsonString(std::string& out, std::string_view s, InvalidUtf8 mode = InvalidUtf8::kEscape);

class JsonWriter {
 public:
  explicit JsonWriter(InvalidUtf8 mode = InvalidUtf8::kEscape) : mode_(mode) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // A member name; the next call writes its value.
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Bool(bool b);
  JsonWriter& Int(int64_t v);
  JsonWriter& Null();
  // A number already in its final text form.
  JsonWriter& Number(std::string_view text);

  // The finished text with one trailing newline.
  std::string Finish();
  // Access to the text written so far (no trailing newline).
  std::string& buffer() { return out_; }

 private:
  void beforeValue();
  void open(char c);
  void close(char c);
  void newline(size_t depth);

  InvalidUtf8 mode_;
  std::string out_;
  std::vector<bool> nonEmpty_;  // per open container: has a member
  bool afterKey_ = false;
};

}  // namespace zelk::platform
