// Text helpers: UTF-8 decoding, Unicode character classes, %q quoting,
// white-space trimming and column padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::platform {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the UTF-8 sequence at the start of s (which must not be empty).
// Returns the code point and sets *width to the bytes it spans. Invalid
// sequences (stray continuation bytes, overlong forms, surrogates, values
// above U+10FFFF, truncated sequences) give kRuneError with width 1.
char32_t DecodeRune(std::string_view s, size_t* width);

// Appends the UTF-8 encoding of r (kRuneError for invalid code points).
void AppendRune(std::string& out, char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// The Unicode White_Space property.
bool IsSpace(char32_t r);

// s in double quotes with Go-style %q escapes: \" and \\, the short escapes
// \a \b \f \n \r \t \v, \xNN for other ASCII controls and for each byte
// that is not valid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable
// code points; printable characters stand as they are.
std::string Quote(std::string_view s);

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// True when s holds only white space (or nothing).
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Whether a and b are equal when ASCII letters are compared without case
// (HTTP header names, scheme names).
bool EqualFoldAscii(std::string_view a, std::string_view b);

// True when s is well-formed UTF-8 throughout (no stray or truncated
// sequences, overlong forms, surrogates or values above U+10FFFF).
bool IsValidUTF8(std::string_view s);

// The number of characters in s as a printf width counts them: one per
// UTF-8 encoded code point, one per byte that is not valid UTF-8.
size_t RuneCount(std::string_view s);

// s followed by blanks up to width characters (counted as RuneCount does);
// never cut (%-Ns).
std::string PadRight(std::string_view s, size_t width);

// A list as %v prints it: "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Lower-case hexadecimal of bytes.
std::string HexLower(const uint8_t* bytes, size_t n);

}  // namespace zelk::platform
