// JSON reading on Boost.JSON, with the program's leniency and bounds:
// strings may hold bytes that are not valid UTF-8 (they are passed through),
// and nesting deeper than kJsonMaxDepth is an error.
#pragma once

#include <cstddef>
#include <string_view>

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

}  // namespace zelk::platform
