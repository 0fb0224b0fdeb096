// The one translation unit that compiles Boost.JSON.
#include <boost/json/src.hpp>

#include "cli/internal/platform/json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/stream_parser.hpp>

#include "cli/internal/platform/text.h"

namespace zelk::platform {

// Every parser in this file takes its options from here, so IsValidJson and ParseJson accept the
// same texts: nesting deeper than kJsonMaxDepth fails, and bytes that are not valid UTF-8 pass
// through inside strings.
boost::json::parse_options JsonParseOptions() {
  boost::json::parse_options opts;
  opts.max_depth = kJsonMaxDepth;
  opts.allow_invalid_utf8 = true;
  return opts;
}

namespace {

// Reads exactly four hex digits of either case starting at `at`, most significant first; for
// example "d83D" gives 0xD83D. On a short text or a non-hex byte it returns false and leaves *out
// untouched.
bool hex4(std::string_view s, size_t at, unsigned* out) {
  if (at + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

// ---------------------------------------------------------------------------
// What was expected where a parse stopped

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string whose opening quote is at `at`: the index of its
// closing quote, or npos when the text ends first.
size_t stringEnd(std::string_view text, size_t at) {
  // A backslash skips the byte after it, so an escaped quote as in "a\"b" does not end the string.
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// What the text asks for at `offset` inside the string that opens at `at`.
std::string_view expectedInString(std::string_view text, size_t at, size_t offset) {
  // An offset at or past the end means the text ran out inside the string.
  if (offset >= text.size()) return "'\"' to end the string";
  // Rescans the escapes between the opening quote and offset to tell whether the parser stopped
  // inside one.
  for (size_t i = at + 1; i < offset; ++i) {
    if (text[i] != '\\') continue;
    // The parser stopped on the letter after a backslash, so that letter began no valid escape.
    if (i + 1 == offset) return "an escape: \\\" \\\\ \\/ \\b \\f \\n \\r \\t or \\uXXXX";
    if (text[i + 1] == 'u' && offset <= i + 6) return "a hexadecimal digit";
    ++i;
  }
  // A raw byte below 0x20 cannot stand in a JSON string. In every other case the result is empty,
  // and DescribeJsonFault then adds no "expected" part.
  if (static_cast<unsigned char>(text[offset]) < 0x20) return "a control character written as an escape";
  return {};
}

// What the text asks for inside the number or literal that starts at `at`.
std::string_view expectedInScalar(std::string_view text, size_t at) {
  // Decided by the token's first byte: any byte other than t, f or n (a '-' or a digit) began a
  // number.
  switch (text[at]) {
    case 't': return "true";
    case 'f': return "false";
    case 'n': return "null";
    default: return "a digit";
  }
}

// What the parser wanted at offset, found by reading the text before it
// again, token by token (the parser took all of it).
std::string_view expectedAt(std::string_view text, size_t offset) {
  // Replays the grammar up to offset as a small state machine. The state left when the replay
  // stops at offset, or at a byte it cannot take, is what the parser wanted there.
  enum Want { kValue, kValueOrEnd, kKeyOrEnd, kKey, kColon, kCommaOrEnd, kNothing };
  // The innermost open container decides which closer may come and whether a comma leads to a key
  // or a value.
  std::vector<char> open;  // '{' or '[' of each open container
  Want want = kValue;
  // At top level a finished value leaves nothing but the end of the text.
  const auto afterValue = [&] { return open.empty() ? kNothing : kCommaOrEnd; };
  size_t i = 0;
  for (;;) {
    while (i < offset && isJsonSpace(text[i])) ++i;
    if (i >= offset) break;
    const char c = text[i];
    // A complete value already stands before this byte, so only the end of the text was allowed.
    if (want == kNothing) break;
    if (want == kColon) {
      if (c != ':') break;
      want = kValue;
      ++i;
      continue;
    }
    if (want == kCommaOrEnd) {
      if (c == ',') {
        // After a comma in an object the state is kKey, not kKeyOrEnd, because a '}' directly
        // after a comma is not JSON.
        want = open.back() == '{' ? kKey : kValue;
      } else if (c == (open.back() == '{' ? '}' : ']')) {
        open.pop_back();
        want = afterValue();
      } else {
        // Any other byte is where the parser stopped, so the current state is the answer.
        break;
      }
      ++i;
      continue;
    }
    if (want == kKeyOrEnd || want == kKey) {
      if (want == kKeyOrEnd && c == '}') {
        open.pop_back();
        want = afterValue();
        ++i;
        continue;
      }
      if (c != '"') break;
      const size_t end = stringEnd(text, i);
      // The string reaches offset, so the fault lies inside the key.
      if (end == std::string_view::npos || end >= offset) return expectedInString(text, i, offset);
      i = end + 1;
      want = kColon;
      continue;
    }
    // A value.
    if (want == kValueOrEnd && c == ']') {
      open.pop_back();
      want = afterValue();
      ++i;
    } else if (c == '{' || c == '[') {
      open.push_back(c);
      want = c == '{' ? kKeyOrEnd : kValueOrEnd;
      ++i;
    } else if (c == '"') {
      const size_t end = stringEnd(text, i);
      if (end == std::string_view::npos || end >= offset) return expectedInString(text, i, offset);
      i = end + 1;
      want = afterValue();
    } else {
      // Takes the run of letters, digits, signs and dots as a number or literal token.
      size_t end = i;
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
                                   text[end] == '+' || text[end] == '.')) {
        ++end;
      }
      if (end == i) break;  // no value starts here
      if (end >= offset) {
        // A number complete up to offset ("01", "1.5x") ended there; any
        // other token stopped inside.
        const bool number = text[i] == '-' || (text[i] >= '0' && text[i] <= '9');
        // Traced for "01" with offset 1: the token ends at 2, the byte before offset is '0', so
        // the token is cut at 1 and the state becomes kNothing, giving "the end of the text". For
        // "tru" at offset 3 the token is not a number, so "true" is returned.
        if (!number || offset == i || text[offset - 1] < '0' || text[offset - 1] > '9') {
          return expectedInScalar(text, i);
        }
        end = offset;
      }
      i = end;
      want = afterValue();
    }
  }
  // A literal misspelt stops the parser at its first letter.
  const bool valueWanted = want == kValue || want == kValueOrEnd;
  // For "[nope]" the parser stops at 'n' with a value wanted, so "null" is reported instead of "a
  // value or ']'".
  if (valueWanted && offset < text.size() && (text[offset] == 't' || text[offset] == 'f' || text[offset] == 'n')) {
    return expectedInScalar(text, offset);
  }
  switch (want) {
    case kValue: return "a value";
    case kValueOrEnd: return "a value or ']'";
    case kKeyOrEnd: return "a string key or '}'";
    case kKey: return "a string key";
    case kColon: return "':'";
    // kCommaOrEnd is only set while a container is open, so back() has an element.
    case kCommaOrEnd: return open.back() == '{' ? "',' or '}'" : "',' or ']'";
    case kNothing: return "the end of the text";
  }
  return {};
}

// A handler that accepts everything: the parser alone decides validity.
struct NullHandler : UnboundedJsonHandler {
  // Every event returns true and keeps nothing, so only the parser's own checks decide validity.
  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_object_begin(ec&) { return true; }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_array_begin(ec&) { return true; }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_string_part(sv, std::size_t, ec&) { return true; }
  bool on_string(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec&) { return true; }
  bool on_uint64(std::uint64_t, sv, ec&) { return true; }
  bool on_double(double, sv, ec&) { return true; }
  bool on_bool(bool, ec&) { return true; }
  bool on_null(ec&) { return true; }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }
};

}  // namespace

// Walks the text from one backslash to the next and never looks inside a run of ordinary bytes.
size_t NextLoneSurrogateEscape(std::string_view s, size_t from) {
  size_t i = from;
  while ((i = s.find('\\', i)) != std::string_view::npos) {
    unsigned u;
    if (i + 1 >= s.size() || s[i + 1] != 'u' || !hex4(s, i + 2, &u)) {
      i += 2;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      unsigned low;
      if (i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && hex4(s, i + 8, &low) && low >= 0xDC00 &&
          low <= 0xDFFF) {
        i += 12;
        continue;
      }
      return i;
    }
    // A low surrogate reached here had no high one directly before it.
    if (u >= 0xDC00 && u <= 0xDFFF) return i;
    i += 6;
  }
  return std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Stand-ins

std::string_view JsonStandIn::TextFrom(size_t offset) const {
  // Six bytes, the same length as the escape it replaces, so offsets in the text stay unchanged.
  static constexpr std::string_view kEscape = "\\ufffd";
  static constexpr std::string_view kTail = "1000000000";
  // A bounded run of zeros: a longer exponent is fed over several TextFrom calls, with
  // FeedJsonText's loop moving offset forward each time.
  static constexpr std::string_view kZeros =
      "0000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000";
  static_assert(kTail.size() == kJsonLongExponentDigits);
  switch (kind) {
    case kReplacementEscape:
      return kEscape.substr(offset);
    case kZeroExponent:
      return kZeros.substr(0, length - offset);
    case kHugeExponent: {
      // A long exponent becomes leading zeros followed by kTail. For a length of 12, zeros is 2:
      // offset 0 yields "00", and offset 2 yields "1000000000".
      const size_t zeros = length - kTail.size();
      return offset < zeros ? kZeros.substr(0, zeros - offset) : kTail.substr(offset - zeros);
    }
  }
  return {};
}

// The first lone surrogate is found at construction, while the scan for exponents runs lazily in
// Next.
JsonStandIns::JsonStandIns(std::string_view text) : text_(text), surrogate_(NextLoneSurrogateEscape(text, 0)) {}

std::optional<JsonStandIn> JsonStandIns::Next() {
  for (;;) {
    // At most one exponent found by the scan is held until it is handed out.
    if (!exponent_) exponent_ = nextExponent();
    // Hands out whichever of the two pending parts starts earlier. A surrogate escape and an
    // exponent never start at the same offset, since one lies inside a string and the other
    // outside.
    const bool escapeFirst = surrogate_ != std::string_view::npos && (!exponent_ || surrogate_ < exponent_->at);
    std::optional<JsonStandIn> next;
    if (escapeFirst) {
      next = JsonStandIn{JsonStandIn::kReplacementEscape, surrogate_, 6};
      // The next search starts just after this six-byte escape, which meets
      // NextLoneSurrogateEscape's rule on `from`.
      surrogate_ = NextLoneSurrogateEscape(text_, surrogate_ + 6);
    } else if (exponent_) {
      next = std::exchange(exponent_, std::nullopt);
    } else {
      return std::nullopt;
    }
    // The two scans cannot meet in JSON; in other text the later part
    // overlapping an earlier one is dropped, so that parts come in order.
    if (next->at < end_) continue;
    end_ = next->at + next->length;
    return next;
  }
}

// Resumes where the last call stopped; scan_ and inString_ carry the scan's position and string
// state between calls.
std::optional<JsonStandIn> JsonStandIns::nextExponent() {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t n = text_.size();
  size_t i = scan_;
  while (i < n) {
    if (inString_) {
      // Inside a string only a quote or a backslash matters; a backslash also skips the escaped
      // byte, so \" does not close the string.
      i = text_.find_first_of("\"\\", i);
      if (i == std::string_view::npos) break;
      if (text_[i] == '\\') {
        i += 2;
      } else {
        inString_ = false;
        ++i;
      }
      continue;
    }
    const char c = text_[i];
    if (c == '"') {
      inString_ = true;
      ++i;
      continue;
    }
    // Structural bytes and the letters of literals outside strings are skipped.
    if (c != '-' && !isDigit(c)) {
      ++i;
      continue;
    }
    // A number: [-] digits [. digits] [e|E [+|-] digits].
    if (c == '-') ++i;
    size_t digits = 0;
    bool nonZero = false;
    // Counts the digits of the integer and fraction parts and records whether any of them is
    // nonzero.
    for (bool fraction = false;; fraction = true) {
      for (; i < n && isDigit(text_[i]); ++i, ++digits) nonZero |= text_[i] != '0';
      if (fraction || i >= n || text_[i] != '.') break;
      ++i;
    }
    // A number without an exponent is passed; the scan continues at i.
    if (i >= n || (text_[i] != 'e' && text_[i] != 'E')) continue;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    while (i < n && text_[i] == '0') ++i;
    const size_t significant = i;
    while (i < n && isDigit(text_[i])) ++i;
    // For "-2e-12345678901" there are 11 significant digits and 1 mantissa digit, so a
    // kHugeExponent part covers those 11 digits. The signs before them are kept, so the sign of
    // the number and of its exponent survive.
    if (i - significant >= kJsonLongExponentDigits && digits < kJsonStandInMantissaDigits) {
      scan_ = i;
      return JsonStandIn{nonZero ? JsonStandIn::kHugeExponent : JsonStandIn::kZeroExponent, significant,
                         i - significant};
    }
  }
  scan_ = n;
  return std::nullopt;
}

std::string DescribeJsonFault(std::string_view text, const JsonFault& fault) {
  // The clamp keeps the count inside the text even if the fault's offset lies past its end.
  const size_t offset = std::min(fault.offset, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;  // the first byte of a character
    }
  }
  std::string out = fault.code.message() + " at line " + std::to_string(line) + ", column " + std::to_string(column);
  // FeedJsonText reports extra_data when the parser stopped before the end of the text after a
  // complete value.
  if (fault.code == boost::json::error::extra_data) {
    out += " (expected the end of the text)";
  } else if (fault.code == boost::json::error::syntax || fault.code == boost::json::error::incomplete) {
    // Only these two codes leave a place in the grammar worth replaying.
    const std::string_view expected = expectedAt(text, offset);
    if (!expected.empty()) out.append(" (expected ").append(expected).append(")");
  }
  return out;
}

bool IsValidJson(std::string_view text) {
  // ReadJsonText returns nullopt on success, hence the negation. Each attempt builds its own
  // parser, so a failed first attempt leaves no state behind.
  return !ReadJsonText(text, [&](bool repair) {
    boost::json::basic_parser<NullHandler> p(JsonParseOptions());
    return FeedJsonText(text, repair, [&](bool more, std::string_view s, boost::json::error_code& ec) {
      // write_some reports how many bytes it consumed; FeedJsonText treats fewer than given as a
      // fault or trailing data.
      return p.write_some(more, s.data(), s.size(), ec);
    });
  });
}

Result<boost::json::value> ParseJson(std::string_view text) {
  boost::json::value v;
  const std::optional<JsonFault> fault = ReadJsonText(text, [&](bool repair) {
    boost::json::stream_parser p(boost::json::storage_ptr(), JsonParseOptions());
    std::optional<JsonFault> f =
        FeedJsonText(text, repair, [&](bool more, std::string_view s, boost::json::error_code& ec) {
          const size_t n = p.write_some(s.data(), s.size(), ec);
          // finish is called only after the last piece was taken whole, so that an unfinished
          // value is reported as a fault instead of being released.
          if (!ec && !more && n == s.size()) p.finish(ec);
          return n;
        });
    // The value is released only from an attempt without a fault.
    if (!f) v = p.release();
    return f;
  });
  if (fault) return Error{DescribeJsonFault(text, *fault)};
  return v;
}

bool ParseJsonNumber(std::string_view text, double* out) {
  // On success *out holds the correctly rounded value; only result_out_of_range goes on to the
  // overflow-or-underflow test.
  const std::errc ec = std::from_chars(text.data(), text.data() + text.size(), *out).ec;
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: an overflow when the first significant digit stands at
  // 10^0 or above, an underflow otherwise.
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t e = text.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    bool negExp = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negExp = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char c : digits) {
      // Clamped at 2^40 so that a very long exponent cannot overflow long long; any exponent that
      // large is beyond a double's range either way.
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1LL << 40);
    }
    if (negExp) exponent = -exponent;
  }
  std::string_view mantissa = text.substr(0, e);
  const size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  long long lead;  // decimal exponent of the first significant digit
  // A whole part other than "0" puts its first digit at 10^(size-1). For "123e400", lead is 2 and
  // 2+400 ≥ 0, so the number overflows and false is returned.
  if (whole != "0") {
    lead = static_cast<long long>(whole.size()) - 1;
  } else {
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
    const size_t nonZero = fraction.find_first_not_of('0');
    // For "0.00012e-400" the first nonzero fraction digit is at index 3, so lead is -4 and -404 <
    // 0 gives a signed zero.
    lead = nonZero == std::string_view::npos ? -1 : -static_cast<long long>(nonZero) - 1;
  }
  if (lead + exponent >= 0) return false;
  *out = negative ? -0.0 : 0.0;
  return true;
}

std::string FoldJsonKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      // ASCII is folded byte by byte, with only A to Z changed.
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t width;
    // width moves i past the whole multi-byte character.
    char32_t r = DecodeRune(key.substr(i), &width);
    if (r == 0x212A) {
      out.push_back('k');
    } else if (r == 0x017F) {
      out.push_back('s');
    } else {
      return {};
    }
    i += width;
  }
  return out;
}

Status DecodeJsonObject(const boost::json::object& o, std::initializer_list<JsonField> fields) {
  // Holds the first failure only; later failures are dropped, but every member is still read.
  Status first;
  const auto fail = [&](Status e) {
    if (!first) first = std::move(e);
  };
  for (const auto& kv : o) {
    const boost::json::value& m = kv.value();
    // A null member is skipped before lookup, so it never overwrites a field.
    if (m.is_null()) continue;
    const std::string_view key(kv.key().data(), kv.key().size());
    const JsonField* f = nullptr;
    // An exact name is tried first; the folded key is computed only if no exact match exists.
    for (const JsonField& candidate : fields) {
      if (candidate.name == key) {
        f = &candidate;
        break;
      }
    }
    if (!f) {
      const std::string folded = FoldJsonKey(key);
      for (const JsonField& candidate : fields) {
        if (candidate.name == folded) {
          f = &candidate;
          break;
        }
      }
    }
    if (!f) continue;
    const auto expected = [&](std::string_view type) {
      fail(Error{std::string(f->name) + ": expected " + std::string(type)});
    };
    // The first non-null target in the order text, integer, boolean, read decides how the member
    // is read.
    if (f->text) {
      if (!m.is_string()) {
        expected("a string");
        continue;
      }
      f->text->assign(m.get_string().data(), m.get_string().size());
    } else if (f->integer) {
      // Boost.JSON can hold a nonnegative integer as uint64; it is accepted only up to INT64_MAX,
      // so 18446744073709551615 fails as "an integer".
      if (m.is_int64()) {
        *f->integer = m.get_int64();
      } else if (m.is_uint64() && m.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        *f->integer = static_cast<std::int64_t>(m.get_uint64());
      } else {
        expected("an integer");
      }
    } else if (f->boolean) {
      if (!m.is_bool()) {
        expected("a boolean");
        continue;
      }
      *f->boolean = m.get_bool();
    } else if (f->read) {
      // read's status goes through fail like the type errors, so only the first problem is kept.
      fail(f->read(m));
    }
  }
  return first;
}

}  // namespace zelk::platform
