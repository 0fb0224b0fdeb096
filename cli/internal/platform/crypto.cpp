// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104) are computed here rather
// than in libcrypto: a signed request needs a handful of digests over short
// texts, and OpenSSL 3 spends far more on its first digest (loading the
// library's configuration and providers, about 8 million instructions, a
// third of a whole request) than on the hashing itself. Random bytes come
// from the operating system's source (getrandom, else /dev/urandom).
#include "cli/internal/platform/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace zelk::platform {

namespace {

// The 64 constants that compress adds in its rounds, one per round, in order.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr size_t kBlockSize = 64;

// Right rotation; every caller passes n between 2 and 25, so neither shift is by 32.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads four bytes as one big-endian word, the order in which message words are taken.
uint32_t loadBigEndian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Streaming SHA-256: update takes bytes in any split and buffers a partial block; finish pads once
// and reads out the state. Each state serves one message, because finish runs the padding through
// update and so changes the state.
class Sha256State {
 public:
  void update(std::string_view data) {
    auto p = reinterpret_cast<const uint8_t*>(data.data());
    size_t n = data.size();
    total_ += n;
    // First tops up a block left partial by an earlier call; if the block is still not full,
    // everything stays buffered and no compression runs.
    if (used_ > 0) {
      const size_t take = std::min(n, kBlockSize - used_);
      std::memcpy(buffer_ + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ < kBlockSize) return;
      compress(buffer_);
      used_ = 0;
    }
    // Whole blocks are compressed straight from the input without copying; the tail, under 64
    // bytes, waits in buffer_.
    for (; n >= kBlockSize; p += kBlockSize, n -= kBlockSize) compress(p);
    std::memcpy(buffer_, p, n);
    used_ = n;
  }

  Digest finish() {
    // The length in bits, taken before update adds the padding's own bytes to total_.
    const uint64_t bits = total_ * 8;
    uint8_t pad[kBlockSize + 8] = {0x80};
    // The padding is 0x80, zeros, then the 8-byte length, ending on a block boundary. With used_ =
    // 3, padLength = 53 and 3 + 53 + 8 = 64. With used_ = 60 the length no longer fits, so
    // padLength = 60 and 60 + 60 + 8 = 128, two blocks; the largest case, 72 bytes, fits pad.
    const size_t padLength = (used_ < 56 ? 56 : 120) - used_;
    // Writes the bit count big-endian into the last 8 bytes of the padding.
    for (int i = 0; i < 8; ++i) pad[padLength + static_cast<size_t>(i)] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    update(std::string_view(reinterpret_cast<const char*>(pad), padLength + 8));
    Digest d{};
    // The eight state words become the 32-byte digest, most significant byte first.
    for (size_t i = 0; i < 8; ++i) {
      d[4 * i] = static_cast<uint8_t>(h_[i] >> 24);
      d[4 * i + 1] = static_cast<uint8_t>(h_[i] >> 16);
      d[4 * i + 2] = static_cast<uint8_t>(h_[i] >> 8);
      d[4 * i + 3] = static_cast<uint8_t>(h_[i]);
    }
    return d;
  }

 private:
  void compress(const uint8_t* block) {
    uint32_t w[64];
    // The first 16 schedule words are the block itself; each of the other 48 mixes four earlier
    // words.
    for (size_t i = 0; i < 16; ++i) w[i] = loadBigEndian(block + 4 * i);
    for (size_t i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // Working copies of the state; after the 64 rounds they are added onto h_, so each block's
    // result builds on the blocks before it.
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (size_t i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
  }

  uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t buffer_[kBlockSize] = {};
  size_t used_ = 0;
  uint64_t total_ = 0;
};

// Views the digest's bytes as text for update, without copying them.
std::string_view asText(const Digest& d) { return std::string_view(reinterpret_cast<const char*>(d.data()), d.size()); }

// Fills buf from /dev/urandom; false when it cannot be read.
bool readUrandom(uint8_t* buf, size_t n) {
  // open is retried while a signal interrupts it; O_CLOEXEC keeps the descriptor out of any
  // program this process starts.
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes counts as failure too, so the loop cannot spin without progress; the
    // descriptor is closed on every exit.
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

Digest Sha256(std::string_view data) {
  Sha256State s;
  s.update(data);
  return s.finish();
}

// A key longer than a block is replaced by its digest; a shorter key is zero-padded to 64 bytes.
Digest HmacSha256(std::string_view key, std::string_view data) {
  uint8_t block[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    const Digest k = Sha256(key);
    std::memcpy(block, k.data(), k.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kBlockSize];
  // Inner pass: the key block XOR 0x36, then the data. The outer pass below hashes the key block
  // XOR 0x5c, then the inner digest.
  for (size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
  Sha256State inner;
  inner.update(std::string_view(reinterpret_cast<const char*>(pad), kBlockSize));
  inner.update(data);
  const Digest innerDigest = inner.finish();
  for (size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  Sha256State outer;
  outer.update(std::string_view(reinterpret_cast<const char*>(pad), kBlockSize));
  outer.update(asText(innerDigest));
  return outer.finish();
}

// Each byte becomes two digits, high nibble first: 0xAB gives "ab"; n = 0 gives an empty string.
std::string HexLower(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// On Linux, getrandom is called in a loop because it can return fewer bytes than asked. An
// interrupted call is retried, and only a kernel without getrandom (ENOSYS) falls back to
// /dev/urandom, for the bytes still missing.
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
  // Elsewhere /dev/urandom is the only source; a request for zero bytes succeeds without opening
  // it.
  return n == 0 || readUrandom(buf, n);
#endif
}

}  // namespace zelk::platform
