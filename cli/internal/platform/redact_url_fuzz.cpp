// Fuzz target: hiding the password of a URL shown in a message.
//
// Input: the text.
//
// Properties: redaction is idempotent and leaves a text without "@" as it
// is; a URL that parses still parses redacted, with every part the same but
// the password, which reads "xxxxx"; a parse error quotes the text
// redacted, and never what a reader would take for a password even when
// the text is no URL (a password holding "/", "?" or "#", written without
// escapes, ends the authority early).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/internal/platform/text.h"
#include "cli/internal/platform/url.h"
#include "fuzz/check.h"

namespace {

using zelk::platform::ParseUrl;
using zelk::platform::RedactUrl;

// What a reader takes for a password: in "scheme://user:password@...",
// the text between the first ":" after "//" and the last "@" (when the
// first "/" after "//" does not come before that ":"); nothing when the
// text has no such part or the URL's own rules find the password.
std::optional<std::string_view> apparentPassword(std::string_view text) {
  const size_t start = text.find("://");
  if (start == std::string_view::npos || start == 0) return std::nullopt;
  for (size_t i = 0; i < start; ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  const size_t authStart = start + 3;
  const size_t authEnd = text.find_first_of("/?#", authStart);
  // An "@" within the authority: the URL's own rules find the password.
  if (text.substr(authStart, authEnd - authStart).find('@') != std::string_view::npos) return std::nullopt;
  const size_t colon = text.find(':', authStart);
  const size_t at = text.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || at < colon) return std::nullopt;
  const size_t slash = text.find('/', authStart);
  if (slash != std::string_view::npos && slash < colon) return std::nullopt;
  return text.substr(colon + 1, at - colon - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = RedactUrl(text);
  FUZZ_CHECK(RedactUrl(out) == out, "redaction is not idempotent");
  if (text.find('@') == std::string_view::npos) FUZZ_CHECK(out == text, "a text without user-info was changed");

  auto u = ParseUrl(text);
  if (u) {
    auto r = ParseUrl(out);
    FUZZ_CHECK(r.ok(), "a URL no longer parses once redacted");
    FUZZ_CHECK(r->scheme == u->scheme && r->host == u->host && r->rawPath == u->rawPath &&
                   r->rawQuery == u->rawQuery && r->fragment == u->fragment,
               "redaction changed more than the password");
    const size_t colon = u->userinfo.find(':');
    const std::string want = colon == std::string::npos ? u->userinfo : u->userinfo.substr(0, colon + 1) + "xxxxx";
    FUZZ_CHECK(r->userinfo == want, "the password is not shown as xxxxx");
    return 0;
  }
  const std::string& message = u.error().message;
  FUZZ_CHECK(message.starts_with("parse \""), "a parse error that does not say so");
  const std::optional<std::string_view> apparent = apparentPassword(text);
  if (!apparent) {
    FUZZ_CHECK(message.starts_with("parse " + zelk::platform::Quote(out) + ": "),
               "a parse error quotes the text otherwise than redacted");
    return 0;
  }
  // What looks like a password is hidden as "xxxxx", and the problem told
  // after it quotes no piece of the text.
  const size_t from = static_cast<size_t>(apparent->data() - text.data());
  const std::string masked =
      std::string(text.substr(0, from)) + "xxxxx" + std::string(text.substr(from + apparent->size()));
  const std::string head = "parse " + zelk::platform::Quote(masked) + ": ";
  FUZZ_CHECK(message.starts_with(head), "a parse error shows what looks like a password");
  const std::string problem = message.substr(head.size());
  FUZZ_CHECK(problem == "invalid URL (a \"/\", \"?\" or \"#\" in a password is written percent-encoded)" ||
                 problem == "invalid control character in URL" || problem == "missing host" ||
                 problem == "missing ']' in host",
             "a parse error quotes a piece of what looks like a password");
  return 0;
}
