// JSON reading on Boost.JSON, with the program's leniency and bounds:
// strings may hold bytes that are not valid UTF-8 (they are passed through),
// an escape of a UTF-16 surrogate that is not half of a pair (well-formed
// JSON, RFC 8259 section 8.2) decodes to U+FFFD, a number's exponent may be
// of any size (the parser refuses one that needs more than 32 bits; the
// value is the same beyond the double's range: zero, an underflow to a zero
// of the number's sign, or an overflow), and nesting deeper than
// kJsonMaxDepth is an error. Every reader of JSON in the program (validity
// tests, decoding, the pretty-printer's own parse) goes through ReadJsonText
// below, so all of them agree on what is JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "cli/internal/platform/error.h"

namespace zelk::platform {

// The common part of a handler for boost::json::basic_parser: no size limit
// of its own (the parser's depth bound and the reader's byte bound hold),
// and the short names of the event signatures.
struct UnboundedJsonHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  using ec = boost::json::error_code;
  using sv = boost::json::string_view;
};

inline constexpr std::size_t kJsonMaxDepth = 10000;

boost::json::parse_options JsonParseOptions();

// Why a text is not one JSON value: the parser's error and the byte offset
// in the text where it stopped.
struct JsonFault {
  boost::json::error_code code;
  std::size_t offset = 0;
};

// The fault as one line that names the place and, where it can be told,
// what was expected there: "syntax error at line 2, column 9 (expected ','
// or '}')". It never quotes the text, which may hold secrets. Lines are
// counted at line feeds, columns in characters, both from 1.
std::string DescribeJsonFault(std::string_view text, const JsonFault& fault);

// The position of the first \uXXXX escape at or after from of a UTF-16
// surrogate that is not half of a pair (a high one directly followed by an
// escaped low one), or npos. from is 0 or the end of an escape. Exact for a
// text that is JSON apart from such escapes: each of its backslashes lies
// inside a string, so the text is read escape by escape.
std::size_t NextLoneSurrogateEscape(std::string_view text, std::size_t from);

// The digits of an exponent that the reader stands in for: 10 significant
// digits or more (a magnitude of 1e9 or more) ...
inline constexpr std::size_t kJsonLongExponentDigits = 10;
// ... in a number whose mantissa has fewer digits than this; a longer one
// (a single number of a hundred megabytes) keeps the parser's refusal.
inline constexpr std::size_t kJsonStandInMantissaDigits = 100'000'000;

// A part of a text that is JSON but for the parser's limits, and the text
// fed to the parser in its place, as long as the part, so that offsets stay
// those of the text:
// - kReplacementEscape: an escape of a lone surrogate (see
//   NextLoneSurrogateEscape), fed as \ufffd;
// - kZeroExponent: the significant digits of a long exponent of a number
//   whose digits are all zero, fed as zeros: the number stays zero;
// - kHugeExponent: those of any other number, fed as zeros and then
//   1000000000: with fewer than kJsonStandInMantissaDigits digits in front,
//   10^(+-1e9) is as far beyond the double's range as the exponent it
//   stands for, so an overflow stays an overflow and an underflow becomes a
//   zero of the number's sign.
struct JsonStandIn {
  enum Kind : std::uint8_t { kReplacementEscape, kZeroExponent, kHugeExponent };
  Kind kind = kReplacementEscape;
  std::size_t at = 0;      // where the part begins in the text
  std::size_t length = 0;  // its length, and that of its stand-in

  // The stand-in from its offset-th byte on: a non-empty piece of it (at
  // most a few hundred bytes), for offset < length.
  std::string_view TextFrom(std::size_t offset) const;
};

// The stand-ins a text needs, in text order. Exact for a text that is JSON
// apart from the parts stood in for: strings are told from the rest by
// their quotes and escapes, and an exponent outside them belongs to a
// number.
class JsonStandIns {
 public:
  explicit JsonStandIns(std::string_view text);
  // The next stand-in after the last one handed out, or nullopt.
  std::optional<JsonStandIn> Next();

 private:
  std::optional<JsonStandIn> nextExponent();

  std::string_view text_;
  std::size_t end_ = 0;        // the end of the last stand-in handed out
  std::size_t surrogate_;      // the next escape of a lone surrogate, or npos
  // The scan for long exponents: where it stands, whether that is inside a
  // string, and what it found and has not handed out yet.
  std::size_t scan_ = 0;
  bool inString_ = false;
  std::optional<JsonStandIn> exponent_;
};

// Feeds text whole to a parser through write(more, piece, ec), which returns
// how much of piece it took (less on an error or after a complete value);
// with repair, each part of JsonStandIns goes in as its stand-in. nullopt
// when the text was taken whole as one value.
template <class Write>
std::optional<JsonFault> FeedJsonText(std::string_view text, bool repair, Write&& write) {
  const auto piece = [&](std::string_view s, std::size_t at, bool more) -> std::optional<JsonFault> {
    boost::json::error_code ec;
    const std::size_t n = write(more, s, ec);
    if (ec) return JsonFault{ec, at + n};
    if (n != s.size()) return JsonFault{boost::json::error::extra_data, at + n};
    return std::nullopt;
  };
  std::size_t at = 0;
  if (repair) {
    JsonStandIns standIns(text);
    for (std::optional<JsonStandIn> s = standIns.Next(); s; s = standIns.Next()) {
      if (auto f = piece(text.substr(at, s->at - at), at, true)) return f;
      for (std::size_t k = 0; k < s->length;) {
        const std::string_view t = s->TextFrom(k);
        if (auto f = piece(t, s->at + k, true)) return f;
        k += t.size();
      }
      at = s->at + s->length;
    }
  }
  return piece(text.substr(at), at, false);
}

// Reads text as one JSON value with attempt(repair), which parses it with a
// fresh parser (FeedJsonText) and returns its fault or nullopt. When the
// first attempt fails at or after an escape of a lone surrogate, or at an
// exponent the parser cannot hold, a second attempt reads the text with its
// stand-ins; the common text is read once.
template <class Attempt>
std::optional<JsonFault> ReadJsonText(std::string_view text, Attempt&& attempt) {
  std::optional<JsonFault> fault = attempt(false);
  if (!fault) return fault;
  if (fault->code != boost::json::error::exponent_overflow) {
    const std::size_t lone = NextLoneSurrogateEscape(text, 0);
    if (lone == std::string_view::npos || lone > fault->offset) return fault;
  }
  return attempt(true);
}

// Decodes a JSON number literal (already validated by a parser) with
// correct rounding. False when its magnitude lies beyond the range of a
// double (1e400, and an integer of more than 309 digits); a value below the
// smallest denormal becomes a zero of its sign (1e-400 is 0).
bool ParseJsonNumber(std::string_view text, double* out);

// True when text is exactly one JSON value, white space around it allowed.
bool IsValidJson(std::string_view text);

// Decodes one JSON value; the error is DescribeJsonFault's line.
Result<boost::json::value> ParseJson(std::string_view text);

// Reading a JSON object into a record, the one rule for every record the
// program reads: members are taken in document order; each fills the field
// named exactly so or, failing that, the field whose name matches without
// regard to letter case (FoldJsonKey); members no field names are ignored,
// and a null leaves its field as it was. So of two members that fill one
// field the later one that is not null counts, and a member of the wrong
// type is a failure wherever it stands.
//
// One field of a record: its name (lower-case ASCII) and where a member's
// value goes, by its type: a text, an integer (int64), a boolean, or, for
// any other, read(value) (never null), which returns the problem worded
// whole.
struct JsonField {
  std::string_view name;
  std::string* text = nullptr;
  std::int64_t* integer = nullptr;
  bool* boolean = nullptr;
  std::function<Status(const boost::json::value&)> read = nullptr;
};

// Decodes the members of o into the fields. A member of the wrong type
// leaves its field as it was and the later members are still read; the
// result is then the first problem: "<name>: expected a string" (an
// integer, a boolean) with the field's name, or read's own error.
Status DecodeJsonObject(const boost::json::object& o, std::initializer_list<JsonField> fields);

// The key folded for the comparison without regard to letter case: ASCII
// letters in lower case, KELVIN SIGN as k and LATIN SMALL LETTER LONG S as
// s; "" when the key holds any other non-ASCII character (it then matches no
// field, whose names are ASCII).
std::string FoldJsonKey(std::string_view key);

}  // namespace zelk::platform
