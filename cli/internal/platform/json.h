// JSON reading on Boost.JSON, with the program's leniency and bounds:
// strings may hold bytes that are not valid UTF-8 (they are passed through),
// an escape of a UTF-16 surrogate that is not half of a pair (well-formed
// JSON, RFC 8259 section 8.2) decodes to U+FFFD, and nesting deeper than
// kJsonMaxDepth is an error. Every reader of JSON in the program (validity
// tests, decoding, the pretty-printer's own parse) goes through ReadJsonText
// below, so all of them agree on what is JSON.
#pragma once

#include <cstddef>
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

// Feeds text whole to a parser through write(more, piece, ec), which returns
// how much of piece it took (less on an error or after a complete value);
// with repair, each escape of a lone surrogate goes in as \ufffd (as long as
// the escape it stands for, so offsets stay those of the text). nullopt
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
  for (std::size_t pos = repair ? NextLoneSurrogateEscape(text, 0) : std::string_view::npos;
       pos != std::string_view::npos; pos = NextLoneSurrogateEscape(text, at)) {
    if (auto f = piece(text.substr(at, pos - at), at, true)) return f;
    if (auto f = piece("\\ufffd", pos, true)) return f;
    at = pos + 6;
  }
  return piece(text.substr(at), at, false);
}

// Reads text as one JSON value with attempt(repair), which parses it with a
// fresh parser (FeedJsonText) and returns its fault or nullopt. When the
// first attempt fails at or after an escape of a lone surrogate, a second
// attempt reads such escapes as U+FFFD; the common text is read once.
template <class Attempt>
std::optional<JsonFault> ReadJsonText(std::string_view text, Attempt&& attempt) {
  std::optional<JsonFault> fault = attempt(false);
  if (!fault) return fault;
  const std::size_t lone = NextLoneSurrogateEscape(text, 0);
  if (lone == std::string_view::npos || lone > fault->offset) return fault;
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

// Member matching when a JSON object is read into a record: a member fills
// the field named exactly so or, failing that, the field whose name matches
// without regard to letter case; members are taken in document order, so
// of two members that fill one field the later wins.
//
// The key folded for that comparison: ASCII letters in lower case, KELVIN
// SIGN as k and LATIN SMALL LETTER LONG S as s; "" when the key holds any
// other non-ASCII character (it then matches no field, whose names are
// ASCII).
std::string FoldJsonKey(std::string_view key);

// The member of o that fills the field `name` (lower-case ASCII), or nullptr.
const boost::json::value* FindJsonMember(const boost::json::object& o, std::string_view name);

}  // namespace zelk::platform
