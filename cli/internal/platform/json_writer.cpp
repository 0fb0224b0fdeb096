/*
 * Writes JSON text, indented by two spaces, into one growing buffer. AppendJsonString copies runs
 * of plain bytes in bulk and escapes the rest. JsonWriter keeps a stack with one "has a member"
 * flag per open container, which places commas and newlines, and an afterKey_ flag that keeps a
 * value on its key's line. Callers must balance each Begin with its End and follow each Key with
 * exactly one value. Finish moves the buffer out, so it is the last call.
 */
#include "cli/internal/platform/json_writer.h"

#include <cstdio>

#include "cli/internal/platform/text.h"

namespace zelk::platform {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Bytes that need no attention inside a string literal.
constexpr bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
}  // namespace

void AppendJsonString(std::string& out, std::string_view s, InvalidUtf8 mode) {
  out.push_back('"');
  size_t i = 0;
  size_t start = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (plainByte(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    size_t width;
    // A kRuneError of width 1 marks one invalid byte, which is replaced on its own. The three
    // bytes ED A0 80 therefore give three replacements, as the tests expect.
    char32_t r = DecodeRune(s.substr(i), &width);
    if (r == kRuneError && width == 1) {
      out.append(s.data() + start, i - start);
      out += mode == InvalidUtf8::kEscape ? "\\ufffd" : "\xEF\xBF\xBD";
      ++i;
      start = i;
      continue;
    }
    // The whole multi-byte sequence of U+2028 or U+2029 is replaced by the six-character escape.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += width;
      start = i;
      continue;
    }
    i += width;
  }
  // Copies the run that is still pending at the end of the input.
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void JsonWriter::newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// A value directly after Key follows ": " on the same line. A top-level value gets no separator.
// Any other value gets a comma if its container already has a member, then a newline indented by
// the current depth.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (nonEmpty_.empty()) return;  // top-level value
  if (nonEmpty_.back()) out_.push_back(',');
  nonEmpty_.back() = true;
  newline(nonEmpty_.size());
}

void JsonWriter::open(char c) {
  beforeValue();
  out_.push_back(c);
  nonEmpty_.push_back(false);
}

// The newline before the closing bracket is written only when the container had a member, which is
// why empty containers print as {} and [].
void JsonWriter::close(char c) {
  bool had = nonEmpty_.back();
  nonEmpty_.pop_back();
  if (had) newline(nonEmpty_.size());
  out_.push_back(c);
}

JsonWriter& JsonWriter::BeginObject() {
  open('{');
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  close('}');
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  open('[');
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  close(']');
  return *this;
}

// Needs an open container on the stack, because it reads nonEmpty_.back() without checking. It
// sets afterKey_ so that the next value skips its own separator.
JsonWriter& JsonWriter::Key(std::string_view key) {
  if (nonEmpty_.back()) out_.push_back(',');
  nonEmpty_.back() = true;
  newline(nonEmpty_.size());
  AppendJsonString(out_, key, mode_);
  out_ += ": ";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s, mode_);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  beforeValue();
  char buf[24];
  // 24 bytes hold the longest result, "-9223372036854775808", which is 20 characters plus the
  // terminating NUL.
  int len = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  out_.append(buf, static_cast<size_t>(len));
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Number(std::string_view text) {
  beforeValue();
  out_.append(text);
  return *this;
}

// The buffer is moved out, so the writer's text is not usable afterwards.
std::string JsonWriter::Finish() {
  out_.push_back('\n');
  return std::move(out_);
}

}  // namespace zelk::platform
