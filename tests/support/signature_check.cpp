/*
 * Checks a request's ZELK-HMAC-SHA256 signature from the recorded method, path, query, headers and
 * body alone, using OpenSSL for every digest. VerifySignature checks the headers and the
 * Authorization layout, rebuilds the canonical text, derives a key by chaining HMACs over the
 * credential scope, and compares the lowercase hex result with the signature. The helpers hexOf,
 * hmac, sha256, percentDecode and split share no state.
 */
#include "tests/support/signature_check.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <vector>

namespace zelk::testing {

namespace {

// Two lowercase hex digits per byte, high nibble first: the byte 0xA7 gives "a7", so n bytes give
// 2n characters.
std::string hexOf(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  // The raw 32-byte digest goes back as a string, so the next HMAC in the key chain can take it
  // directly as its key.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string sha256(const std::string& data) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hexOf(md, 32);
}

// Each %XY escape becomes one byte and every other character is copied as it stands, so "a%2Fb"
// gives "a/b".
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives {"a", "", "b"}, and "" gives {""}, not an empty list.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::string VerifySignature(const RecordedRequest& r, const std::string& secret) {
  const std::string* auth = r.Header("Authorization");
  const std::string* date = r.Header("X-Zelk-Date");
  const std::string* hash = r.Header("X-Zelk-Content-Sha256");
  const std::string* host = r.Header("Host");
  if (!auth || !date || !hash || !host) return "signature headers missing";
  if (*hash != sha256(r.body)) return "content hash does not match the body";
  const std::string prefix = "ZELK-HMAC-SHA256 Credential=";
  if (auth->rfind(prefix, 0) != 0) return "not a ZELK-HMAC-SHA256 authorization";
  // Once the prefix is removed, the three comma-separated parts are the credential scope, the
  // signed headers and the signature, each after the first with its leading space kept.
  auto parts = split(auth->substr(prefix.size()), ',');
  if (parts.size() != 3 || parts[1] != " SignedHeaders=host;x-zelk-content-sha256;x-zelk-date" ||
      parts[2].rfind(" Signature=", 0) != 0) {
    return "malformed authorization";
  }
  auto scope = split(parts[0], '/');
  // The scope has five slash-separated fields, and its second field must equal the first eight
  // characters of the date header.
  if (scope.size() != 5 || scope[4] != "zelk4_request" || scope[1] != date->substr(0, 8)) return "bad scope";
  // An empty query makes no rows, because split would give one empty row and the canonical query
  // would then differ.
  std::vector<std::string> query = r.query.empty() ? std::vector<std::string>{} : split(r.query, '&');
  // Rows are sorted as raw name=value text without decoding, so "b=1&a=2" becomes "a=2&b=1".
  std::sort(query.begin(), query.end());
  std::string canonicalQuery;
  for (size_t i = 0; i < query.size(); ++i) canonicalQuery += (i ? "&" : "") + query[i];
  std::string canonical = r.method + "\n" + percentDecode(r.path) + "\n" + canonicalQuery + "\nhost:" + *host +
                          "\nx-zelk-content-sha256:" + *hash + "\nx-zelk-date:" + *date +
                          "\n\nhost;x-zelk-content-sha256;x-zelk-date\n" + *hash;
  // Each step's HMAC output becomes the key for the next step, working down the scope from the
  // date to the fixed final word.
  std::string k = hmac("ZELK4" + secret, scope[1]);
  k = hmac(k, scope[2]);
  k = hmac(k, scope[3]);
  k = hmac(k, "zelk4_request");
  std::string sig = hmac(k, canonical);
  // The substr(11) removes " Signature=", which is 11 characters, and leaves the hex signature to
  // compare.
  if (parts[2].substr(11) != hexOf(reinterpret_cast<const unsigned char*>(sig.data()), sig.size())) {
    return "signature mismatch";
  }
  return "";
}

}  // namespace zelk::testing
