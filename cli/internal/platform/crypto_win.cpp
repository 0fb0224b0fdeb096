// Hashing, HMAC and random bytes on Windows, from the system's CNG
// (bcrypt.dll, linked directly: a system library, cheap to load). The
// SHA-256 providers are opened on first use; when they cannot be, the
// digests are LoadCrypto's error, as on the POSIX side for a libcrypto that
// cannot be loaded.
#include "cli/internal/platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace zelk::platform {

namespace {

bool ok(NTSTATUS s) { return s >= 0; }

std::string statusText(NTSTATUS s) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(s));
  return std::string("status ") + buf;
}

// The SHA-256 providers, opened on first use: plain and keyed (HMAC).
struct Providers {
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  BCRYPT_ALG_HANDLE hmac = nullptr;
  std::string error;  // empty when both are open
};

Providers open(const std::wstring& algorithm) {
  Providers p;
  NTSTATUS s = ::BCryptOpenAlgorithmProvider(&p.sha256, algorithm.c_str(), nullptr, 0);
  if (ok(s)) {
    s = ::BCryptOpenAlgorithmProvider(&p.hmac, algorithm.c_str(), nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  }
  if (!ok(s)) {
    // Both or neither: a digest is never made with half the set.
    if (p.sha256) ::BCryptCloseAlgorithmProvider(p.sha256, 0);
    p = Providers{};
    p.error = "cannot open the SHA-256 provider of CNG: " + statusText(s);
  }
  return p;
}

// The providers as opened on first use, by any thread. A test may make the
// next use open them afresh; what was opened before stays open for the rest
// of the process.
// (A system lock: the program links no thread library.)
struct Loader {
  SRWLOCK m = SRWLOCK_INIT;
  std::wstring algorithm;  // empty for SHA-256
  std::vector<std::unique_ptr<const Providers>> opened;
  std::atomic<const Providers*> current{nullptr};
};

Loader& loader() {
  static Loader* l = new Loader;  // never destroyed: other threads may hash during exit
  return *l;
}

const Providers& providers() {
  Loader& l = loader();
  if (const Providers* done = l.current.load(std::memory_order_acquire)) return *done;
  ::AcquireSRWLockExclusive(&l.m);
  const Providers* done = l.current.load(std::memory_order_relaxed);
  if (!done) {
    l.opened.push_back(
        std::make_unique<const Providers>(open(l.algorithm.empty() ? BCRYPT_SHA256_ALGORITHM : l.algorithm)));
    done = l.opened.back().get();
    l.current.store(done, std::memory_order_release);
  }
  ::ReleaseSRWLockExclusive(&l.m);
  return *done;
}

// The digest of data (keyed when key is given and alg is the HMAC
// provider); CNG's failure, never a digest, when a step fails.
Result<Digest> hash(BCRYPT_ALG_HANDLE alg, std::string_view key, std::string_view data) {
  Digest d{};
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
  if (!ok(s)) return Error{"SHA-256 of CNG failed: " + statusText(s)};
  return d;
}

}  // namespace

Status LoadCrypto() {
  const Providers& p = providers();
  if (p.error.empty()) return std::nullopt;
  return Error{p.error};
}

void ReloadCryptoForTesting(std::string_view source) {
  Loader& l = loader();
  ::AcquireSRWLockExclusive(&l.m);
  l.algorithm = std::wstring(source.begin(), source.end());
  l.current.store(nullptr, std::memory_order_release);
  ::ReleaseSRWLockExclusive(&l.m);
}

Result<Digest> Sha256(std::string_view data) {
  const Providers& p = providers();
  if (!p.error.empty()) return Error{p.error};
  return hash(p.sha256, {}, data);
}

Result<Digest> HmacSha256(std::string_view key, std::string_view data) {
  const Providers& p = providers();
  if (!p.error.empty()) return Error{p.error};
  // CNG's HMAC takes an empty key as a null one, which RFC 2104 treats
  // alike (a key of zero bytes padded with zeros).
  return hash(p.hmac, key, data);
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
