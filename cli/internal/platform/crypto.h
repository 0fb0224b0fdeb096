// Hashing, HMAC and random bytes: SHA-256 from libcrypto (opened on first
// use, so commands without a request never map it), HMAC-SHA256 over it,
// random bytes from the operating system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/internal/platform/error.h"
#include "cli/internal/platform/text.h"

namespace zelk::platform {

using Digest = std::array<uint8_t, 32>;

// Opens libcrypto, once per process. The error, the same on every call,
// names the library and the loader's reason ("cannot load libcrypto.so.3:
// ..."); a command reports it like any other failure.
Status LoadCrypto();

// SHA-256 of data. Needs the library: call LoadCrypto first and report its
// error. Without the library the result is all zero bytes, never a digest.
Digest Sha256(std::string_view data);

// HMAC-SHA256 (RFC 2104) of data under key; needs the library as Sha256 does.
Digest HmacSha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal of bytes: HexLower(bytes, n) is in text.h.
inline std::string HexLower(const Digest& d) { return HexLower(d.data(), d.size()); }

// Fills buf with n bytes from the cryptographic random source; false when
// the source is not available.
bool RandomBytes(uint8_t* buf, size_t n);

}  // namespace zelk::platform
