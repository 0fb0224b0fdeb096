// SHA-256 comes from libcrypto, through its direct SHA256_Init / Update /
// Final functions: the EVP interface of OpenSSL 3 sets up its providers and
// fetches the method on the first digest (about 2.4 million instructions,
// measured in docs/performance.md), the direct functions hash at once.
// HMAC-SHA256 is the RFC 2104 construction over those functions (OpenSSL 3's
// own HMAC goes through the providers too). libcrypto is opened on the first
// digest; by then the request's libcurl has already mapped it. Random bytes
// come from the operating system's source (getrandom, else /dev/urandom):
// RAND_bytes would seed OpenSSL's generator first (3.7 million instructions).
#define OPENSSL_API_COMPAT 10101
#include "cli/internal/platform/crypto.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__linux__)
#include <sys/random.h>
#endif

#include "cli/internal/platform/dynlib.h"

namespace zelk::platform {

namespace {

constexpr const char* kLibcrypto = "libcrypto.so.3";
constexpr size_t kBlockSize = 64;

struct Sha256Api {
  decltype(&SHA256_Init) init = nullptr;
  decltype(&SHA256_Update) update = nullptr;
  decltype(&SHA256_Final) final = nullptr;
};

struct Loaded {
  Sha256Api api;
  std::string error;  // empty when every symbol was found
};

Loaded load(const char* fileName) {
  Loaded out;
  Result<DynamicLibrary> lib = DynamicLibrary::Open(fileName);
  if (!lib) {
    out.error = lib.error().message;
    return out;
  }
  auto need = [&](const char* name, auto* fn) {
    if (out.error.empty()) {
      if (Status st = lib->Load(name, fn)) out.error = st->message;
    }
  };
  need("SHA256_Init", &out.api.init);
  need("SHA256_Update", &out.api.update);
  need("SHA256_Final", &out.api.final);
  return out;
}

// The library as opened on first use, by any thread (the gateway hashes on
// several). A test may make the next use open it afresh; what was opened
// before stays, reachable, for the rest of the process.
struct Loader {
  std::mutex m;
  std::string source;  // "" for the system's own
  std::vector<std::unique_ptr<const Loaded>> opened;
  std::atomic<const Loaded*> current{nullptr};
};

Loader& loader() {
  static Loader* l = new Loader;  // never destroyed: other threads may hash during exit
  return *l;
}

const Loaded& loaded() {
  Loader& l = loader();
  if (const Loaded* done = l.current.load(std::memory_order_acquire)) return *done;
  std::lock_guard lock(l.m);
  if (const Loaded* done = l.current.load(std::memory_order_relaxed)) return *done;
  l.opened.push_back(std::make_unique<const Loaded>(load(l.source.empty() ? kLibcrypto : l.source.c_str())));
  l.current.store(l.opened.back().get(), std::memory_order_release);
  return *l.opened.back();
}

// A digest in progress over the opened library.
class Sha256State {
 public:
  explicit Sha256State(const Sha256Api& api) : api_(api) { api_.init(&ctx_); }
  void update(std::string_view data) { api_.update(&ctx_, data.data(), data.size()); }
  Digest finish() {
    Digest d{};
    api_.final(d.data(), &ctx_);
    return d;
  }

 private:
  const Sha256Api& api_;
  SHA256_CTX ctx_{};
};

std::string_view asText(const Digest& d) { return std::string_view(reinterpret_cast<const char*>(d.data()), d.size()); }

// Fills buf from /dev/urandom; false when it cannot be read.
bool readUrandom(uint8_t* buf, size_t n) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      return false;
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
  ::close(fd);
  return true;
}

}  // namespace

Status LoadCrypto() {
  const Loaded& l = loaded();
  if (l.error.empty()) return std::nullopt;
  return Error{l.error};
}

void ReloadCryptoForTesting(std::string_view source) {
  Loader& l = loader();
  std::lock_guard lock(l.m);
  l.source = std::string(source);
  l.current.store(nullptr, std::memory_order_release);
}

Result<Digest> Sha256(std::string_view data) {
  const Loaded& l = loaded();
  if (!l.error.empty()) return Error{l.error};
  Sha256State s(l.api);
  s.update(data);
  return s.finish();
}

Result<Digest> HmacSha256(std::string_view key, std::string_view data) {
  const Loaded& l = loaded();
  if (!l.error.empty()) return Error{l.error};
  uint8_t block[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    Sha256State k(l.api);
    k.update(key);
    const Digest d = k.finish();
    std::memcpy(block, d.data(), d.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kBlockSize];
  for (size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
  Sha256State inner(l.api);
  inner.update(std::string_view(reinterpret_cast<const char*>(pad), kBlockSize));
  inner.update(data);
  const Digest innerDigest = inner.finish();
  for (size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  Sha256State outer(l.api);
  outer.update(std::string_view(reinterpret_cast<const char*>(pad), kBlockSize));
  outer.update(asText(innerDigest));
  return outer.finish();
}

bool RandomBytes(uint8_t* buf, size_t n) {
#if defined(__linux__)
  while (n > 0) {
    ssize_t got = ::getrandom(buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == ENOSYS && readUrandom(buf, n);
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
#else
  return n == 0 || readUrandom(buf, n);
#endif
}

}  // namespace zelk::platform
