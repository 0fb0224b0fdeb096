#include "cli/internal/platform/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"

namespace zelk::platform {
namespace {

std::string repeat(char c, size_t n) { return std::string(n, c); }

std::string hex(const Result<Digest>& d) { return d ? HexLower(*d) : "error: " + d.error().message; }

TEST(CryptoTest, Sha256KnownAnswers) {
  // FIPS 180-2 appendix B, and the digest of the empty input.
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {repeat('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // A NUL byte is input like any other, not the end of it.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(Sha256(c.input)), c.hex) << c.input.substr(0, 20);
  }
}

TEST(CryptoTest, Sha256AtTheBlockAndPaddingBoundaries) {
  // Inputs whose length puts the padding and the 64-bit length in the same
  // block, across the block edge, or in a block of their own; digests from
  // Python's hashlib over bytes (i * 31 + 7) mod 256.
  struct Case {
    size_t length;
    const char* hex;
  };
  const Case cases[] = {
      {55, "8aa994584139d128848eeebc4e815639ba5ab6e6e39574195a63ac4f14f7c43b"},
      {56, "ad574708f75c044c9b85de64cb568ee7711ff4f36448c6242f053ba8f6cc2b63"},
      {63, "280ed3e8ff1df845b2e7dfe6ac6cee817bef20e783cc65abc41b818b4d2fe076"},
      {64, "c6ab9724ade5b6a7a1edfffb12f3aa9181351355af8fd08c919952ad211339dd"},
      {65, "788367c73c7ddf4c53f65e68cc0d943e6227ab55b0e78ba63ace822b1c6301c0"},
      {111, "dd1413178fb627f9abbc041ffe39c44aa7aaa0e2e6d2ca5c4528ac7073a2da45"},
      {112, "a65c92dac124062d0ab951a42773cb04fc98d1d4bf8897b176f8cff3509d379e"},
      {119, "3d610547d68216dedf7435a4fb6260353911f6b3fd3f18805ddb8be285d726fe"},
      {120, "1f80156a804cb7862ad113e8200e9d74499723e7c7854d5f48776d3148e09656"},
      {128, "cc548ca2dec1f6fe4f58b2e27aa9c7521607df1130d140b55a4dad0665302356"},
  };
  for (const Case& c : cases) {
    std::string input;
    for (size_t i = 0; i < c.length; ++i) input.push_back(static_cast<char>((i * 31 + 7) % 256));
    EXPECT_EQ(hex(Sha256(input)), c.hex) << c.length << " bytes";
  }
  // A key of exactly one block is used as it is; one byte more is hashed first.
  std::string key;
  for (char b = 0; b < 64; ++b) key.push_back(b);
  EXPECT_EQ(hex(HmacSha256(key, "block-size key")),
            "1dad230598e011a4e4eabc6c8da8f55ef9a66a8881d1e16e23ea116ae28231ec");
  key.push_back(64);
  EXPECT_EQ(hex(HmacSha256(key, "block-size key")),
            "d0b754c1861695b26bca3bd3a8581ef73f46ba28ada969cf73dbdb39d991eb2d");
}

TEST(CryptoTest, HmacSha256Rfc4231) {
  std::string key4;
  for (char b = 1; b <= 25; ++b) key4.push_back(b);
  struct Case {
    const char* name;
    std::string key, data;
    const char* hex;
  };
  const Case cases[] = {
      {"1", repeat('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat('\xaa', 20), repeat('\xdd', 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", key4, repeat('\xcd', 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Test case 5 is truncated to 128 bits.
      {"5", repeat('\x0c', 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {"6", repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat('\xaa', 131),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // An empty key and empty data are valid input, not an error.
      {"empty", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    std::string got = hex(HmacSha256(c.key, c.data));
    EXPECT_EQ(got.substr(0, std::string(c.hex).size()), c.hex) << "test case " << c.name;
  }
}

// The library as a fresh process has it (none opened yet), and again as
// the system's own when the test ends.
class FreshCrypto {
 public:
  explicit FreshCrypto(std::string_view source) { ReloadCryptoForTesting(source); }
  ~FreshCrypto() { ReloadCryptoForTesting(""); }
};

TEST(CryptoTest, DigestsOpenTheLibraryThemselvesAndNeverHashWithoutIt) {
  constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  constexpr char kJefe[] = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  {
    // Nothing opened yet and no LoadCrypto first: each opens the library.
    FreshCrypto fresh("");
    EXPECT_EQ(hex(Sha256("abc")), kAbc);
  }
  {
    FreshCrypto fresh("");
    EXPECT_EQ(hex(HmacSha256("Jefe", "what do ya want for nothing?")), kJefe);
  }

  // A library that cannot be opened: both give the error LoadCrypto
  // reports, never a digest (of zero bytes or of anything else).
#if defined(_WIN32)
  const std::string broken = "NO-SUCH-ALGORITHM";
  const std::string reason = "cannot open the SHA-256 provider of CNG: status 0x";
#else
  testing::TempDir dir;
  const std::string broken = dir.file("libcrypto.so.3");
  testing::WriteFileOrDie(broken, "");  // found, and not a library
  const std::string reason = "cannot load " + broken + ": ";
#endif
  {
    FreshCrypto fresh(broken);
    const Result<Digest> digest = Sha256("abc");
    const Result<Digest> mac = HmacSha256("Jefe", "what do ya want for nothing?");
    const Status load = LoadCrypto();
    ASSERT_TRUE(load.has_value());
    EXPECT_TRUE(load->message.starts_with(reason)) << load->message;
    ASSERT_FALSE(digest.ok()) << hex(digest);
    ASSERT_FALSE(mac.ok()) << hex(mac);
    EXPECT_EQ(digest.error().message, load->message);
    EXPECT_EQ(mac.error().message, load->message);
  }
  // The system's own library again.
  EXPECT_FALSE(LoadCrypto().has_value());
  EXPECT_EQ(hex(Sha256("abc")), kAbc);
}

TEST(CryptoTest, HexLower) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(HexLower(bytes, sizeof bytes), "000fa0ff5c");
  EXPECT_EQ(HexLower(bytes, 0), "");
}

TEST(CryptoTest, RandomBytesFillsTheBuffer) {
  // 64 random bytes that are all zero, or two equal draws, would mean the
  // buffer was not filled.
  uint8_t a[64] = {}, b[64] = {};
  ASSERT_TRUE(RandomBytes(a, sizeof a));
  ASSERT_TRUE(RandomBytes(b, sizeof b));
  EXPECT_NE(HexLower(a, sizeof a), std::string(128, '0'));
  EXPECT_NE(HexLower(a, sizeof a), HexLower(b, sizeof b));
  EXPECT_TRUE(RandomBytes(a, 0));
}

}  // namespace
}  // namespace zelk::platform
