// libcrypto is opened on the first call that needs it. Hashing cannot fail
// in a sane installation; when the library itself cannot be loaded the
// program stops with one line on the error stream and status 1 (a signature
// or a digest cannot be faked), while RandomBytes reports false so that its
// caller decides.
#include "cli/internal/platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "cli/internal/platform/dynlib.h"

namespace zelk::platform {

namespace {

constexpr const char* kLibcrypto = "libcrypto.so.3";

struct CryptoApi {
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_Digest) digest = nullptr;
  decltype(&EVP_Q_mac) mac = nullptr;
  decltype(&RAND_bytes) randBytes = nullptr;
};

struct Loaded {
  CryptoApi api;
  std::string error;  // empty when every symbol was found
};

Loaded load() {
  Loaded out;
  Result<DynamicLibrary> lib = DynamicLibrary::Open(kLibcrypto);
  if (!lib) {
    out.error = lib.error().message;
    return out;
  }
  auto need = [&](const char* name, auto* fn) {
    if (out.error.empty()) {
      if (Status s = lib->Load(name, fn)) out.error = s->message;
    }
  };
  need("EVP_sha256", &out.api.sha256);
  need("EVP_Digest", &out.api.digest);
  need("EVP_Q_mac", &out.api.mac);
  need("RAND_bytes", &out.api.randBytes);
  return out;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

// The library, or the end of the program.
const CryptoApi& api() {
  const Loaded& l = loaded();
  if (!l.error.empty()) {
    std::fprintf(stderr, "zelk: %s\n", l.error.c_str());
    std::exit(1);
  }
  return l.api;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "zelk: %s failed in %s\n", what, kLibcrypto);
  std::exit(1);
}

// A pointer that is never null, for zero-length inputs.
const unsigned char* bytes(std::string_view s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Digest Sha256(std::string_view data) {
  const CryptoApi& c = api();
  Digest d{};
  unsigned int n = 0;
  if (!c.digest(bytes(data), data.size(), d.data(), &n, c.sha256(), nullptr) || n != d.size()) fatal("SHA-256");
  return d;
}

Digest HmacSha256(std::string_view key, std::string_view data) {
  const CryptoApi& c = api();
  Digest d{};
  size_t n = 0;
  if (!c.mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, bytes(key), key.size(), bytes(data), data.size(), d.data(),
             d.size(), &n) ||
      n != d.size()) {
    fatal("HMAC-SHA256");
  }
  return d;
}

std::string HexLower(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

bool RandomBytes(uint8_t* buf, size_t n) {
  const Loaded& l = loaded();
  if (!l.error.empty()) return false;
  while (n > 0) {
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (l.api.randBytes(buf, chunk) != 1) return false;
    buf += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

}  // namespace zelk::platform
