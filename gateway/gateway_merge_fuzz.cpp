// Fuzz target: JSON documents as the gateway keeps them (Document::Parse,
// its one written form, members, building) and RFC 7396 merge patches.
//
// Input: a target text and a patch text separated by the first NUL byte
// (without one, the text is its own patch).
//
// Properties:
// - Parse accepts exactly the JSON texts in UTF-8 whose numbers lie within
//   the range of a double and whose nesting is at most kMaxDocumentDepth,
//   and holds the value Boost.JSON reads from the same text (a repeated key:
//   the last value);
// - its text is a fixed point of Parse, has no blank outside strings, escapes
//   in strings only what must be (\" \\ \b \f \n \r \t, other controls as
//   \u00XX), keeps each number as written, and holds each key of an object
//   once; Depth() is the nesting of that text;
// - members and Find agree with the value, an object rebuilt from its
//   members is the same text, and a string's text comes back from
//   Document::String;
// - MergePatch agrees with RFC 7396 on values, is in the written form,
//   is idempotent (patching the result again changes no byte), patching a
//   document with itself is patching {} with it, removes what the patch
//   sets to null, and nests no deeper than its operands;
// - AppendToArray adds the item after the array's elements.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "cli/internal/platform/json.h"
#include "cli/internal/platform/text.h"
#include "fuzz/check.h"
#include "gateway/document.h"
#include "tests/support/merge_patch.h"

namespace {

using zelk::gateway::Document;
using zelk::gateway::kMaxDocumentDepth;
using zelk::gateway::Member;

// The value of a text the gateway wrote, as the program's reader reads it.
boost::json::value valueOf(std::string_view text) {
  auto v = zelk::platform::ParseJson(text);
  FUZZ_CHECK(v.ok(), "a document's text is not JSON");
  return *v;
}

// The nesting of a value, its members at every level, and whether every
// number lies within the range of a double.
size_t depthOf(const boost::json::value& v) {
  size_t inner = 0;
  if (v.is_object()) {
    for (const auto& kv : v.as_object()) inner = std::max(inner, depthOf(kv.value()));
    return inner + 1;
  }
  if (v.is_array()) {
    for (const auto& e : v.as_array()) inner = std::max(inner, depthOf(e));
    return inner + 1;
  }
  return 0;
}
size_t membersOf(const boost::json::value& v) {
  size_t n = 0;
  if (v.is_object()) {
    for (const auto& kv : v.as_object()) n += 1 + membersOf(kv.value());
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) n += membersOf(e);
  }
  return n;
}
bool finite(const boost::json::value& v) {
  if (v.is_double()) return std::isfinite(v.as_double());
  if (v.is_object()) {
    return std::all_of(v.as_object().begin(), v.as_object().end(), [](const auto& kv) { return finite(kv.value()); });
  }
  if (v.is_array()) return std::all_of(v.as_array().begin(), v.as_array().end(), finite);
  return true;
}

// Equal values, as far as Boost.JSON reads numbers: a zero with a large
// exponent (0e400) reads as NaN, taken here as equal to itself; and a
// decimal may read as one of two neighbouring doubles depending on what
// follows it in the text (1234234567890.23456 alone or in a larger object),
// so doubles are equal within a relative 1e-15.
bool same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.as_double(), y = b.as_double();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y || std::fabs(x - y) <= std::max(std::fabs(x), std::fabs(y)) * 1e-15;
  }
  if (a.is_object() && b.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    return x.size() == y.size() && std::all_of(x.begin(), x.end(), [&](const auto& kv) {
             const auto* other = y.if_contains(kv.key());
             return other && same(kv.value(), *other);
           });
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), same);
  }
  return a == b;
}

// The written form of a document whose value is v, read from text: no
// blank outside strings, only the escapes that must be, no raw control
// character, each key of an object once (as many keys as the value has
// members), and each number as the text wrote it.
void checkForm(const Document& d, const boost::json::value& v, std::string_view text) {
  const std::string& t = d.text();
  size_t keys = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    FUZZ_CHECK(c != ' ' && c != '\t' && c != '\n' && c != '\r', "a blank outside strings");
    if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t end = t.find_first_not_of("0123456789+-.eE", i);
      const std::string_view number = std::string_view(t).substr(i, end - i);
      FUZZ_CHECK(text.find(number) != std::string_view::npos, "a number not as it was written");
      i = std::min(end, t.size()) - 1;
      continue;
    }
    if (c != '"') continue;
    for (++i;; ++i) {
      FUZZ_CHECK(i < t.size(), "an unterminated string");
      const unsigned char s = static_cast<unsigned char>(t[i]);
      FUZZ_CHECK(s >= 0x20, "a raw control character in a string");
      if (s == '"') break;
      if (s != '\\') continue;
      FUZZ_CHECK(i + 1 < t.size(), "an escape at the end");
      const char e = t[++i];
      if (e != 'u') {
        FUZZ_CHECK(std::string_view("\"\\bfnrt").find(e) != std::string_view::npos, "an escape that is not the form");
        continue;
      }
      FUZZ_CHECK(i + 4 < t.size() && t.compare(i + 1, 2, "00") == 0 && (t[i + 3] == '0' || t[i + 3] == '1'),
                 "a \\u escape of a character that needs none");
      const char low = t[i + 4];
      FUZZ_CHECK((low >= '0' && low <= '9') || (low >= 'a' && low <= 'f'), "an escape's digit not in lower case");
      const int code = (t[i + 3] - '0') * 16 + (low <= '9' ? low - '0' : low - 'a' + 10);
      FUZZ_CHECK(code != '\b' && code != '\f' && code != '\n' && code != '\r' && code != '\t',
                 "a \\u escape where a short one is the form");
      i += 4;
    }
    if (i + 1 < t.size() && t[i + 1] == ':') ++keys;
  }
  FUZZ_CHECK(keys == membersOf(v), "an object holds a key twice");
}

// What Parse gives for a text, checked against Boost.JSON.
std::optional<Document> parse(std::string_view text) {
  auto d = Document::Parse(text);
  auto lenient = zelk::platform::ParseJson(text);  // the program's reader: any depth up to its bound
  if (!d) {
    const bool acceptable = zelk::platform::IsValidUTF8(text) && lenient.ok() &&
                            depthOf(*lenient) <= kMaxDocumentDepth && finite(*lenient);
    // A number just beyond the largest double may read as finite to
    // Boost.JSON's conversion and still be refused as beyond the range.
    FUZZ_CHECK(!acceptable || d.error().message.find("beyond the range") != std::string::npos,
               "a JSON text the gateway can keep was refused");
    return std::nullopt;
  }
  FUZZ_CHECK(zelk::platform::IsValidUTF8(text), "a text that is not UTF-8 was accepted");
  FUZZ_CHECK(lenient.ok(), "a text that is not JSON was accepted");
  const boost::json::value v = valueOf(d->text());
  FUZZ_CHECK(same(v, *lenient), "a document holds another value than its text");
  FUZZ_CHECK(d->Depth() == depthOf(v) && d->Depth() <= kMaxDocumentDepth, "a document's depth is wrong");
  auto again = Document::Parse(d->text());
  FUZZ_CHECK(again.ok() && again->text() == d->text(), "the written form is no fixed point");
  checkForm(*d, v, text);

  // Members, Find and building.
  if (d->IsObject()) {
    zelk::gateway::ObjectBuilder b;
    size_t count = 0;
    d->ForEachMember([&](const Member& m) {
      b.Add(m);
      ++count;
      if (m.key.find('\\') == std::string_view::npos) {
        auto found = d->Find(m.key);
        FUZZ_CHECK(found && found->text() == m.value, "Find does not give a member's value");
      }
    });
    FUZZ_CHECK(count == v.as_object().size(), "ForEachMember does not give every member once");
    FUZZ_CHECK(std::move(b).Finish().text() == d->text(), "an object rebuilt from its members differs");
  } else {
    FUZZ_CHECK(!d->Find("id") && !d->Find(""), "Find found a member of something that is not an object");
  }
  if (auto s = d->AsString()) {
    FUZZ_CHECK(v.is_string() && *s == std::string_view(v.as_string()), "AsString differs from the value");
    FUZZ_CHECK(Document::String(*s).text() == d->text(), "a string does not come back from its text");
  } else {
    FUZZ_CHECK(!v.is_string(), "AsString refused a string");
  }
  return std::move(*d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view targetText = input.substr(0, nul);
  const std::string_view patchText = nul == std::string_view::npos ? targetText : input.substr(nul + 1);

  auto target = parse(targetText);
  auto patch = nul == std::string_view::npos ? target : parse(patchText);
  if (!target || !patch) return 0;

  const Document m = zelk::gateway::MergePatch(*target, *patch);
  auto form = Document::Parse(m.text());
  FUZZ_CHECK(form.ok() && form->text() == m.text(), "a merge is not in the written form");
  checkForm(m, valueOf(m.text()), target->text() + patch->text());
  const boost::json::value reference =
      zelk::testing::ReferenceMergePatch(valueOf(target->text()), valueOf(patch->text()));
  FUZZ_CHECK(same(valueOf(m.text()), reference), "a merge disagrees with RFC 7396");
  FUZZ_CHECK(zelk::gateway::MergePatch(m, *patch).text() == m.text(), "a merge patch applied twice changed more");
  FUZZ_CHECK(zelk::gateway::MergePatch(*patch, *patch).text() == zelk::gateway::MergePatch(Document(), *patch).text(),
             "a document merged with itself is not the document without its nulls");
  FUZZ_CHECK(m.Depth() <= std::max(target->Depth(), patch->Depth()), "a merge nests deeper than its operands");
  if (patch->IsObject()) {
    patch->ForEachMember([&](const Member& p) {
      if (p.value != "null") return;
      bool kept = false;
      m.ForEachMember([&](const Member& k) { kept = kept || k.key == p.key; });
      FUZZ_CHECK(!kept, "a member the patch sets to null survives");
    });
  } else {
    FUZZ_CHECK(m.text() == patch->text(), "a patch that is not an object does not replace the document");
  }

  const Document appended = zelk::gateway::AppendToArray(*target, *patch);
  const boost::json::value a = valueOf(appended.text());
  FUZZ_CHECK(a.is_array() && !a.as_array().empty() && same(a.as_array().back(), valueOf(patch->text())),
             "an appended item is not last");
  const size_t before = target->IsArray() ? valueOf(target->text()).as_array().size() : 0;
  FUZZ_CHECK(a.as_array().size() == before + 1, "appending did not add exactly one item");
  if (appended.Depth() <= kMaxDocumentDepth) {
    auto reread = Document::Parse(appended.text());
    FUZZ_CHECK(reread.ok() && reread->text() == appended.text(), "an appended array is not in the written form");
  }
  return 0;
}
