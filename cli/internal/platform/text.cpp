/*
 * Converts between UTF-8 bytes and code points and builds the text helpers on that decoding.
 * Quote, TrimSpace, IsValidUTF8 and RuneCount (and through it PadRight) step through their input
 * with DecodeRune. Each treats an error result of width 1 as one undecodable byte; a really
 * encoded U+FFFD comes back with width 3 and counts as a character. IsPrint and IsSpace answer
 * ASCII directly and look every other code point up in the range tables from unicode_tables.inc
 * through inRanges. Padding, list formatting, ASCII case folding and hex output are independent
 * string utilities.
 */
#include "cli/internal/platform/text.h"

#include <algorithm>

namespace zelk::platform {

namespace {

// One inclusive range of code points, lo through hi; the tables must be sorted by lo and must not
// overlap for inRanges to work.
struct CodeRange {
  char32_t lo;
  char32_t hi;
};

#include "unicode_tables.inc"

// Binary search: upper_bound finds the first range whose lo is above r, so the range just before
// it is the only one that can hold r. For example, with ranges 0x80-0x9F and 0xA1-0xFF, r = 0xA0
// lands before the second range and steps back to the first, whose hi is below 0xA0, so the result
// is false.
template <size_t N>
bool inRanges(const CodeRange (&table)[N], char32_t r) {
  const CodeRange* end = table + N;
  const CodeRange* it = std::upper_bound(table, end, r, [](char32_t v, const CodeRange& c) { return v < c.lo; });
  // No range starts at or below r, so r precedes the whole table.
  if (it == table) return false;
  --it;
  return r <= it->hi;
}

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly `digits` nibbles, most significant first, with zero padding; v = 0xA0 with 4
// digits gives "00a0". Higher bits beyond the requested digits are silently left out.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t* width) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  // Reads p[0] without a size check, so s must not be empty; the width defaults to 1 so that every
  // error return reports one byte.
  unsigned char c0 = p[0];
  *width = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only encode values below 0x80
  // (overlong). Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    *width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return kRuneError;
    unsigned char c1 = p[1];
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
    // The lo and hi bounds on the second byte reject overlong three-byte forms and the surrogate
    // block U+D800..U+DFFF; a missing third byte fails through cont(2).
    if (c1 < lo || c1 > hi || !cont(2)) return kRuneError;
    *width = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return kRuneError;
    unsigned char c1 = p[1];
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    // The bounds on the second byte keep four-byte forms between U+10000 and U+10FFFF.
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return kRuneError;
    *width = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
  }
  // Continuation bytes 0x80..0xBF used as lead bytes and lead bytes 0xF5..0xFF end here.
  return kRuneError;
}

void AppendRune(std::string& out, char32_t r) {
  // Values that UTF-8 cannot carry are written as U+FFFD rather than as an invalid sequence.
  // Example: 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return inRanges(kPrintRanges, r);
}

bool IsSpace(char32_t r) {
  // ASCII white space is the space plus tab, newline, vertical tab, form feed and carriage return
  // (0x09..0x0D).
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return inRanges(kSpaceRanges, r);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    size_t width = 1;
    char32_t r = static_cast<unsigned char>(s[0]);
    // ASCII bytes skip decoding, so for them r can never be kRuneError.
    if (r >= 0x80) r = DecodeRune(s, &width);
    // Only a one-byte error is an invalid byte; an encoded U+FFFD has width 3 and goes on to the
    // printable check.
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      // Copies the original bytes rather than re-encoding r, so printable characters pass through
      // unchanged.
      out.append(s.substr(0, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // Leading: decode forward until a rune that is not white space.
  size_t start = 0;
  while (start < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[start]);
    if (c < 0x80) {
      if (!IsSpace(c)) break;
      ++start;
      continue;
    }
    size_t width;
    char32_t r = DecodeRune(s.substr(start), &width);
    if (!IsSpace(r)) break;
    start += width;
  }
  // Trailing: step back one rune at a time while it is white space.
  size_t end = s.size();
  while (end > start) {
    unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!IsSpace(c)) break;
      --end;
      continue;
    }
    // The rune that ends at `end` begins at most three bytes earlier.
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    size_t width;
    char32_t r = DecodeRune(s.substr(lead, end - lead), &width);
    // The decoded rune must end exactly at `end`; otherwise the bytes before `end` are a stray or
    // truncated piece, which stops trimming.
    if (lead + width != end || !IsSpace(r)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

bool IsValidUTF8(std::string_view s) {
  while (!s.empty()) {
    size_t width = 1;
    // Only a one-byte error counts as malformed, since a real U+FFFD in the text decodes with
    // width 3.
    if (static_cast<unsigned char>(s[0]) >= 0x80 && DecodeRune(s, &width) == kRuneError && width == 1) return false;
    s.remove_prefix(width);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t width = 1;
    // Only the width matters here; each invalid byte advances by one and counts as one character.
    if (static_cast<unsigned char>(s[0]) >= 0x80) DecodeRune(s, &width);
    s.remove_prefix(width);
    ++n;
  }
  return n;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t chars = RuneCount(s);
  // Pads to the character count and never truncates when s is already wider.
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    // Items are joined with single spaces and are not quoted, so an item "b c" reads like two
    // items.
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A..Z are folded; any other byte, including non-ASCII, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string HexLower(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so byte 0xA5 becomes "a5".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace zelk::platform
