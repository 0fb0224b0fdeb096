// JSON reading on Boost.JSON, with the program's leniency and bounds:
// strings may hold bytes that are not valid UTF-8 (they are passed through),
// and nesting deeper than kJsonMaxDepth is an error.
#pragma once

#include <cstddef>
#include <string_view>

#include <string>

#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "cli/internal/platform/error.h"

namespace zelk::platform {

inline constexpr std::size_t kJsonMaxDepth = 10000;

boost::json::parse_options JsonParseOptions();

// True when text is exactly one JSON value, white space around it allowed.
bool IsValidJson(std::string_view text);

// Decodes one JSON value; the error names what is wrong.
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
