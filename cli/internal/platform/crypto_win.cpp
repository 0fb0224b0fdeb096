// Hashing, HMAC and random bytes on Windows, from the system's CNG
// (bcrypt.dll, linked directly: a system library, cheap to load). The
// SHA-256 providers are opened on first use; LoadCrypto reports when they
// cannot be, as the POSIX side reports a libcrypto that cannot be loaded.
#include "cli/internal/platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace zelk::platform {

namespace {

bool ok(NTSTATUS s) { return s >= 0; }

std::string statusText(NTSTATUS s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(s));
  return std::string("status ") + buf;
}

// The SHA-256 providers, opened once: plain and keyed (HMAC).
struct Providers {
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  BCRYPT_ALG_HANDLE hmac = nullptr;
  std::string error;  // empty when both are open
};

Providers open() {
  Providers p;
  NTSTATUS s = ::BCryptOpenAlgorithmProvider(&p.sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (ok(s)) {
    s = ::BCryptOpenAlgorithmProvider(&p.hmac, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  }
  if (!ok(s)) {
    // Both or neither: a digest is never made with half the set.
    if (p.sha256) ::BCryptCloseAlgorithmProvider(p.sha256, 0);
    p = Providers{};
    p.error = "cannot open the SHA-256 provider of CNG: " + statusText(s);
  }
  return p;
}

const Providers& providers() {
  static const Providers p = open();
  return p;
}

// The digest of data (keyed when key is given and alg is the HMAC
// provider). Without a provider (LoadCrypto failed and the caller did not
// stop), or when CNG fails, the result is all zero bytes, never a digest.
Digest hash(BCRYPT_ALG_HANDLE alg, std::string_view key, std::string_view data) {
  Digest d{};
  if (!alg) return d;
  BCRYPT_HASH_HANDLE h = nullptr;
  auto* keyBytes = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  NTSTATUS s = ::BCryptCreateHash(alg, &h, nullptr, 0, key.empty() ? nullptr : keyBytes,
                                  static_cast<ULONG>(key.size()), 0);
  // BCryptHashData takes at most 4 GiB at a time.
  while (ok(s) && !data.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    s = ::BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
  if (ok(s)) s = ::BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0);
  if (h) ::BCryptDestroyHash(h);
  if (!ok(s)) d.fill(0);
  return d;
}

}  // namespace

Status LoadCrypto() {
  const Providers& p = providers();
  if (p.error.empty()) return std::nullopt;
  return Error{p.error};
}

Digest Sha256(std::string_view data) { return hash(providers().sha256, {}, data); }

Digest HmacSha256(std::string_view key, std::string_view data) {
  // CNG's HMAC takes an empty key as a null one, which RFC 2104 treats
  // alike (a key of zero bytes padded with zeros).
  return hash(providers().hmac, key, data);
}

bool RandomBytes(uint8_t* buf, size_t n) {
  while (n > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
    if (!ok(::BCryptGenRandom(nullptr, buf, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    buf += chunk;
    n -= chunk;
  }
  return true;
}

}  // namespace zelk::platform
