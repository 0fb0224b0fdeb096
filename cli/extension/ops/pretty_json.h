// Re-indentation of a JSON answer for printing.
//
// The answer is decoded as one JSON value (white space around it allowed) and
// encoded again: one member or element per line, two spaces of indentation per
// level, ": " between key and value, {} and [] for empty containers, object
// members in ascending byte order of their keys (of duplicate keys the last
// one counts), strings with the program's JSON escapes, integer literals with
// exactly their digits and every other number as the shortest text that reads
// back to the same double; an escape of half a surrogate pair reads as
// U+FFFD; a number too small for a double is a zero of its sign, whatever
// the size of its exponent. An answer that is not one JSON value by
// platform::IsValidJson's test (which bounds nesting by
// platform::kJsonMaxDepth), or holds a number too large for a double (an
// overflow), is returned unchanged.
//
// The answer is decoded once, into a compact tape of 8-byte entries whose
// strings point into the answer wherever no unescaping was needed, so peak
// memory stays a small multiple of the answer's size; the streaming form
// writes the text in chunks of about kPrettyChunkSize bytes and never holds
// the whole output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/internal/platform/writer.h"

namespace zelk::ops {

// Size of the pieces writePrettyJSON hands to its writer.
inline constexpr std::size_t kPrettyChunkSize = 64 * 1024;

// The answer re-encoded, without a trailing newline, or the answer unchanged
// when it is not one JSON value.
std::string prettyJSON(std::string_view answer);

// Writes what prettyJSON returns, followed by "\n", to out in pieces of about
// kPrettyChunkSize bytes. Whether the answer is re-encoded is decided before
// the first byte is written. False when a write failed; writing stops there.
//
// With notJson, an answer that is not one JSON value (by the test of
// platform::IsValidJson, made in the same pass that decodes the answer) is
// not written at all: *notJson tells. An answer that is JSON but cannot be
// re-encoded (a number beyond the double range) is still written unchanged.
bool writePrettyJSON(std::string_view answer, platform::Writer& out, bool* notJson = nullptr);

}  // namespace zelk::ops
