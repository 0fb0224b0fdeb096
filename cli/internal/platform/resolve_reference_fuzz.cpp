// Fuzz target: resolving a redirect's Location against the URL it answered.
//
// Input: the base URL, a line feed, the reference (the rest).
//
// Properties, for a base that parses: a resolved reference parses, holds no
// fragment and, unless it is the base's own path taken over, no "." or ".."
// segment; a reference without scheme and authority keeps the base's
// scheme, user-info and host (a relative Location never leads to another
// host), one with an authority but no scheme keeps the base's scheme; the
// query is the reference's when it has one; and a result without dot
// segments is a fixed point: resolved again, against the base or any other
// URL, it stays as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/internal/platform/url.h"
#include "fuzz/check.h"

namespace {

using zelk::platform::ParseUrl;
using zelk::platform::ResolveReference;
using zelk::platform::Url;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether ref starts with "scheme:".
bool hasScheme(std::string_view ref) {
  if (ref.empty() || !isAlpha(ref[0])) return false;
  for (size_t i = 1; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c == ':') return true;
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool hasDotSegment(std::string_view path) {
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto base = ParseUrl(in.substr(0, nl));
  if (!base) return 0;
  const std::string_view ref = in.substr(nl + 1);

  auto resolved = ResolveReference(*base, ref);
  if (!resolved) return 0;
  auto u = ParseUrl(*resolved);
  FUZZ_CHECK(u.ok(), "a resolved reference that does not parse");
  FUZZ_CHECK(resolved->find('#') == std::string::npos, "a fragment survived resolution");
  FUZZ_CHECK(u->rawPath == base->rawPath || !hasDotSegment(u->rawPath), "a dot segment survived resolution");

  const std::string_view noFragment = ref.substr(0, ref.find('#'));
  if (!hasScheme(noFragment)) {
    FUZZ_CHECK(u->scheme == base->scheme, "a reference without scheme changed the scheme");
    if (!noFragment.starts_with("//")) {
      FUZZ_CHECK(u->host == base->host && u->userinfo == base->userinfo,
                 "a relative reference leads to another host");
    }
  }
  const size_t q = noFragment.find('?');
  if (q != std::string_view::npos) {
    FUZZ_CHECK(u->rawQuery == noFragment.substr(q + 1), "the reference's query was changed");
  }

  // A dot segment taken over from the base stays in a relative result, but
  // goes when the result is resolved as an absolute URL.
  if (hasDotSegment(u->rawPath)) return 0;
  auto again = ResolveReference(*base, *resolved);
  FUZZ_CHECK(again.ok() && *again == *resolved, "a resolved reference is no fixed point");
  auto elsewhere = ParseUrl("https://other.example:8443/x/y?z");
  auto fromElsewhere = ResolveReference(*elsewhere, *resolved);
  FUZZ_CHECK(fromElsewhere.ok() && *fromElsewhere == *resolved, "an absolute URL depends on the base");
  return 0;
}
