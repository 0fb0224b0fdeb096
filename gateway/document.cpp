#include "gateway/document.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "cli/internal/platform/json.h"
#include "cli/internal/platform/text.h"

// The parser's member templates are instantiated here with our handler.
#include <boost/json/basic_parser_impl.hpp>

namespace zelk::gateway {

namespace {

namespace json = boost::json;

// What JSON allows but a document does not hold, as parser errors.
enum class Refused { kOutOfRange = 1, kTooDeep };

class RefusedCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zelk-gateway document"; }
  std::string message(int c) const override {
    return c == static_cast<int>(Refused::kOutOfRange) ? "a number beyond the range of a double"
                                                         : "arrays and objects nested deeper than " +
                                                               std::to_string(kMaxDocumentDepth) + " levels";
  }
};

json::error_code refused(Refused r) {
  static const RefusedCategory category;
  return {static_cast<int>(r), category};
}

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\f': out += 'f'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.substr(plain));
}

// The end of the value that starts at `at` in a document's text.
size_t valueEnd(std::string_view t, size_t at) {
  if (at >= t.size()) return t.size();
  const char c = t[at];
  if (c == '"') {
    for (size_t i = at + 1; i < t.size(); ++i) {
      if (t[i] == '\\') {
        ++i;
      } else if (t[i] == '"') {
        return i + 1;
      }
    }
    return t.size();
  }
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (size_t i = at; i < t.size(); ++i) {
      const char d = t[i];
      if (d == '"') {
        i = valueEnd(t, i) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if ((d == '}' || d == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return t.size();
  }
  size_t i = at;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

// The member of an object's text that starts at *at (just after the opening
// brace or a comma), and *at moved to the next one; false at the end.
bool nextMemberOf(std::string_view t, size_t* at, Member* m) {
  if (*at >= t.size() || t[*at] == '}') return false;
  const size_t keyEnd = valueEnd(t, *at);
  const size_t end = valueEnd(t, keyEnd + 1);
  m->key = t.substr(*at + 1, keyEnd - *at - 2);
  m->value = t.substr(keyEnd + 1, end - keyEnd - 1);
  *at = end < t.size() && t[end] == ',' ? end + 1 : end;
  return true;
}

// A member of an object being read, by offsets into the text written so far:
// its key from the opening quote to after the closing one, its value up to
// valueEnd (the colon lies between).
struct MemberAt {
  uint32_t key = 0;
  uint32_t keyEnd = 0;
  uint32_t valueEnd = 0;
};

std::string_view keyText(std::string_view t, const MemberAt& m) { return t.substr(m.key, m.keyEnd - m.key); }

// Rebuilds an object's text so that each key appears once: the last value,
// at the place of the first. members are the object's, in order, by offsets
// into text. False, and *out untouched, when no key repeats.
bool dropRepeatedKeys(std::string_view text, std::span<const MemberAt> members, std::string* out) {
  const size_t n = members.size();
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return keyText(text, members[a]) < keyText(text, members[b]);
  });
  // source[i]: the member whose value the i-th takes; n when it is dropped.
  std::vector<uint32_t> source(n);
  for (uint32_t i = 0; i < n; ++i) source[i] = i;
  bool repeated = false;
  for (size_t g = 0; g < n;) {
    size_t e = g + 1;
    while (e < n && keyText(text, members[order[e]]) == keyText(text, members[order[g]])) ++e;
    if (e - g > 1) {
      repeated = true;
      source[order[g]] = order[e - 1];  // stable: the first and the last of the key
      for (size_t k = g + 1; k < e; ++k) source[order[k]] = static_cast<uint32_t>(n);
    }
    g = e;
  }
  if (!repeated) return false;
  out->assign("{");
  for (uint32_t i = 0; i < n; ++i) {
    if (source[i] == n) continue;
    if (out->size() > 1) *out += ',';
    const MemberAt& k = members[i];
    const MemberAt& v = members[source[i]];
    out->append(text.substr(k.key, k.keyEnd - k.key + 1));  // the key and its colon
    out->append(text.substr(v.keyEnd + 1, v.valueEnd - v.keyEnd - 1));
  }
  *out += '}';
  return true;
}

// Writes the documents' form of the parsed value as the parser reads it,
// from text.
class Writer : public platform::UnboundedJsonHandler {
 public:
  Writer(std::string* out, std::string_view text) : out_(*out), text_(text) {}

  // The piece of the text the parser is fed next, and its offset in the
  // text. A piece may be a stand-in for a part of the text (a long
  // exponent, platform/json.h) of the same length: a number is written as
  // the text has it, not as its stand-in.
  void Feeding(std::string_view piece, size_t at) {
    piece_ = piece;
    pieceAt_ = at;
  }

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }

  bool on_object_begin(ec&) {
    beginValue();
    open_.push_back(Open{true, 0, members_.size(), out_.size()});
    out_ += '{';
    return true;
  }
  bool on_object_end(std::size_t, ec&) {
    out_ += '}';
    const Open o = open_.back();
    open_.pop_back();
    if (mayRepeat(o.firstMember)) {
      std::string rebuilt;
      if (dropRepeatedKeys(out_, std::span<const MemberAt>(members_).subspan(o.firstMember), &rebuilt)) {
        out_.resize(o.start);
        out_ += rebuilt;
      }
    }
    members_.resize(o.firstMember);
    endValue();
    return true;
  }
  bool on_array_begin(ec&) {
    beginValue();
    open_.push_back(Open{false, 0, members_.size(), out_.size()});
    out_ += '[';
    return true;
  }
  bool on_array_end(std::size_t, ec&) {
    out_ += ']';
    open_.pop_back();
    endValue();
    return true;
  }

  bool on_key_part(sv s, std::size_t, ec&) {
    beginKey();
    return escaped(s);
  }
  bool on_key(sv s, std::size_t, ec&) {
    beginKey();
    escaped(s);
    out_ += '"';
    members_.back().keyEnd = static_cast<uint32_t>(out_.size());
    out_ += ':';
    inText_ = false;
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec&) {
    beginString();
    return escaped(s);
  }
  bool on_string(sv s, std::size_t, ec&) {
    beginString();
    escaped(s);
    out_ += '"';
    inText_ = false;
    endValue();
    return true;
  }

  bool on_number_part(sv s, ec&) {
    beginNumber();
    out_ += asWritten(s);
    return true;
  }
  bool on_int64(std::int64_t, sv s, ec&) { return endNumber(s); }
  bool on_uint64(std::uint64_t, sv s, ec&) { return endNumber(s); }
  bool on_double(double d, sv s, ec& e) {
    endNumber(s);
    // The parser's conversion is close enough to pick the numbers that may
    // lie beyond the range; those are decoded exactly.
    if (!(std::fabs(d) < 1e308)) {
      double exact;
      if (!platform::ParseJsonNumber(std::string_view(out_).substr(numberStart_), &exact)) {
        e = refused(Refused::kOutOfRange);
        return false;
      }
    }
    return true;
  }

  bool on_bool(bool b, ec&) { return literal(b ? "true" : "false"); }
  bool on_null(ec&) { return literal("null"); }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }

 private:
  struct Open {
    bool object;
    size_t count;        // arrays: the elements so far
    size_t firstMember;  // objects: the index of the first of their members in members_
    size_t start;        // the offset of the opening bracket
  };

  // Whether a key of the object whose members start at first may repeat:
  // small objects are looked at pair by pair, larger ones by dropRepeatedKeys.
  bool mayRepeat(size_t first) const {
    const size_t n = members_.size() - first;
    if (n < 2) return false;
    if (n > 16) return true;
    std::string_view t = out_;
    for (size_t i = first; i < members_.size(); ++i) {
      for (size_t j = i + 1; j < members_.size(); ++j) {
        if (keyText(t, members_[i]) == keyText(t, members_[j])) return true;
      }
    }
    return false;
  }

  // Before a value: the comma that separates it from the one before it in
  // an array (in an object the key came first).
  void beginValue() {
    if (!open_.empty() && !open_.back().object && open_.back().count++ > 0) out_ += ',';
  }
  // After a value: the end of the member it is the value of.
  void endValue() {
    if (!open_.empty() && open_.back().object) members_.back().valueEnd = static_cast<uint32_t>(out_.size());
  }
  void beginKey() {
    if (inText_) return;
    inText_ = true;
    if (members_.size() > open_.back().firstMember) out_ += ',';
    members_.push_back(MemberAt{static_cast<uint32_t>(out_.size()), 0, 0});
    out_ += '"';
  }
  void beginString() {
    if (inText_) return;
    inText_ = true;
    beginValue();
    out_ += '"';
  }
  void beginNumber() {
    if (inText_) return;
    inText_ = true;
    beginValue();
    numberStart_ = out_.size();
  }
  // A number's characters as the text has them.
  std::string_view asWritten(sv s) const {
    if (s.data() >= piece_.data() && s.data() + s.size() <= piece_.data() + piece_.size()) {
      return text_.substr(pieceAt_ + static_cast<size_t>(s.data() - piece_.data()), s.size());
    }
    return {s.data(), s.size()};
  }
  bool endNumber(sv s) {
    beginNumber();
    out_ += asWritten(s);
    inText_ = false;
    endValue();
    return true;
  }
  bool escaped(sv s) {
    appendEscaped(out_, {s.data(), s.size()});
    return true;
  }
  bool literal(std::string_view text) {
    beginValue();
    out_ += text;
    endValue();
    return true;
  }

  std::string& out_;
  std::string_view text_;
  std::string_view piece_;
  size_t pieceAt_ = 0;
  std::vector<Open> open_;
  std::vector<MemberAt> members_;  // those of the open objects, innermost last
  bool inText_ = false;            // inside a key, string or number given in pieces
  size_t numberStart_ = 0;
};

json::parse_options documentOptions(size_t maxDepth) {
  json::parse_options o;
  o.max_depth = maxDepth;
  o.allow_invalid_utf8 = true;  // the whole text is checked first
  return o;
}

}  // namespace

Document::Document() : text_("{}") {}

platform::Result<Document> Document::Parse(std::string_view text, size_t maxDepth) {
  if (text.size() >= std::numeric_limits<uint32_t>::max()) return platform::Error{"is larger than 4 GiB"};
  if (!platform::IsValidUTF8(text)) return platform::Error{"is not UTF-8"};
  std::string out;
  std::optional<platform::JsonFault> fault = platform::ReadJsonText(text, [&](bool repair) {
    out.clear();
    out.reserve(text.size());
    json::basic_parser<Writer> p(documentOptions(maxDepth), &out, text);
    size_t fed = 0;  // pieces are fed in order, each as long as what it stands for
    return platform::FeedJsonText(text, repair, [&](bool more, std::string_view s, json::error_code& ec) {
      p.handler().Feeding(s, fed);
      fed += s.size();
      return p.write_some(more, s.data(), s.size(), ec);
    });
  });
  if (fault) {
    if (fault->code == json::error::too_deep) fault->code = refused(Refused::kTooDeep);
    if (fault->code.category() == refused(Refused::kTooDeep).category()) {
      return platform::Error{"holds " + platform::DescribeJsonFault(text, *fault)};
    }
    return platform::Error{"is not valid JSON: " + platform::DescribeJsonFault(text, *fault)};
  }
  return Document(std::move(out));
}

Document Document::String(std::string_view utf8) {
  std::string out = "\"";
  appendEscaped(out, utf8);
  out += '"';
  return Document(std::move(out));
}

size_t Document::Depth() const {
  size_t depth = 0, deepest = 0;
  for (size_t i = 0; i < text_.size(); ++i) {
    const char c = text_[i];
    if (c == '"') {
      i = valueEnd(text_, i) - 1;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

std::optional<std::string> Document::AsString() const {
  if (!IsString()) return std::nullopt;
  auto v = platform::ParseJson(text_);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<Document> Document::Find(std::string_view name) const {
  std::optional<Document> found;
  ForEachMember([&](const Member& m) {
    if (!found && m.key == name) found = Document(std::string(m.value));
  });
  return found;
}

bool Document::nextMember(size_t* at, Member* m) const { return IsObject() && nextMemberOf(text_, at, m); }

ObjectBuilder& ObjectBuilder::Add(std::string_view name, const Document& value) {
  comma();
  text_ += '"';
  appendEscaped(text_, name);
  text_ += "\":";
  text_ += value.text();
  return *this;
}

ObjectBuilder& ObjectBuilder::Add(const Member& member) {
  comma();
  text_ += '"';
  text_ += member.key;
  text_ += "\":";
  text_ += member.value;
  return *this;
}

void ObjectBuilder::comma() {
  if (text_.size() > 1) text_ += ',';
}

Document ObjectBuilder::Finish() && {
  text_ += '}';
  return Document(std::move(text_));
}

Document AppendToArray(const Document& array, const Document& item) {
  std::string out;
  if (array.IsArray() && array.text() != "[]") {
    out.reserve(array.text().size() + item.text().size() + 1);
    out.append(array.text(), 0, array.text().size() - 1);
    out += ',';
  } else {
    out = "[";
  }
  out += item.text();
  out += ']';
  return Document(std::move(out));
}

namespace {

// RFC 7396 on the texts of two documents.
std::string mergeTexts(std::string_view target, std::string_view patch) {
  if (patch.empty() || patch.front() != '{') return std::string(patch);
  if (target.empty() || target.front() != '{') target = "{}";
  // The patch's members sorted by key, for the look-ups from the target.
  struct Entry {
    std::string_view key;
    std::string_view value;
    bool used;
  };
  std::vector<Entry> entries;
  auto walk = [](std::string_view object, auto&& f) {
    size_t at = 1;
    Member m;
    while (nextMemberOf(object, &at, &m)) f(m.key, m.value);
  };
  walk(patch, [&](std::string_view k, std::string_view v) { entries.push_back(Entry{k, v, false}); });
  std::vector<Entry*> byKey;
  byKey.reserve(entries.size());
  for (Entry& e : entries) byKey.push_back(&e);
  std::sort(byKey.begin(), byKey.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
  auto find = [&](std::string_view key) -> Entry* {
    auto it = std::lower_bound(byKey.begin(), byKey.end(), key,
                               [](const Entry* e, std::string_view k) { return e->key < k; });
    return it != byKey.end() && (*it)->key == key ? *it : nullptr;
  };

  std::string out = "{";
  auto add = [&](std::string_view key, std::string_view value) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += value;
  };
  walk(target, [&](std::string_view k, std::string_view v) {
    Entry* e = find(k);
    if (!e) {
      add(k, v);
      return;
    }
    e->used = true;
    if (e->value == "null") return;
    add(k, mergeTexts(v, e->value));
  });
  for (const Entry& e : entries) {
    if (e.used || e.value == "null") continue;
    add(e.key, mergeTexts("{}", e.value));
  }
  out += '}';
  return out;
}

}  // namespace

Document MergePatch(const Document& target, const Document& patch) {
  return Document(mergeTexts(target.text(), patch.text()));
}

}  // namespace zelk::gateway
