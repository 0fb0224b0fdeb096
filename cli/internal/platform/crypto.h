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

// SHA-256 of data. The library is opened on the first call, as LoadCrypto
// opens it; when it cannot be, the result is LoadCrypto's error: never a
// digest of something else.
[[nodiscard]] Result<Digest> Sha256(std::string_view data);

// HMAC-SHA256 (RFC 2104) of data under key; the library as for Sha256.
[[nodiscard]] Result<Digest> HmacSha256(std::string_view key, std::string_view data);

// For tests: forgets the library opened so far, as a fresh process has
// none, and opens source on the next use instead of the system's own (a
// file name for the loader; on Windows, the name of a CNG algorithm). An
// empty source is the system's own again.
void ReloadCryptoForTesting(std::string_view source);

// Lower-case hexadecimal of bytes: HexLower(bytes, n) is in text.h.
inline std::string HexLower(const Digest& d) { return HexLower(d.data(), d.size()); }

// Fills buf with n bytes from the cryptographic random source; false when
// the source is not available.
bool RandomBytes(uint8_t* buf, size_t n);

}  // namespace zelk::platform
