// Request tracing: the lines of a hop, with every secret taken out before a
// byte is written.
#include "cli/internal/platform/http_trace.h"

#include <array>
#include <chrono>
#include <optional>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/writer.h"

namespace zelk::platform {

namespace {

// Returns the view with leading and trailing spaces and tabs cut off; an all-blank or empty input
// gives an empty view, so callers can test the result with empty().
std::string_view trimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Control bytes as \xHH, so that an answer cannot move the cursor or
// change the colours of the terminal reading the trace.
std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is kept as is, while every other byte below 0x20 and DEL becomes four characters: byte
    // 0x1b turns into "\x1b". Bytes from 0x80 up pass through unchanged.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

// Case-insensitive substring search by sliding a window of word's length over text, so
// "X-Auth-Token" matches "token".
bool containsFold(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (EqualFoldAscii(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// Headers whose whole value is a secret.
bool secretHeader(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kWords = {"token", "secret", "password", "api-key", "apikey",
                                                             "cookie"};
  // Matching is by substring, so "Set-Cookie" and "X-Api-Key" both count as secret.
  for (std::string_view w : kWords) {
    if (containsFold(name, w)) return true;
  }
  return false;
}

// An Authorization value: its scheme stays; for the signing scheme the
// credential scope and the signed-header list stay too, every other
// parameter (the signature) is redacted; any other scheme's credentials are
// redacted whole.
std::string authorizationValue(std::string_view value) {
  value = trimBlanks(value);
  const size_t blank = value.find_first_of(" \t");
  // A value with no blank has no separable scheme, so even the scheme is hidden and the result is
  // just the redaction marker.
  if (blank == std::string_view::npos) return std::string(kRedacted);
  const std::string_view scheme = value.substr(0, blank);
  std::string out = printable(scheme) + " ";
  // Only the signing scheme is taken apart; "Bearer abc" becomes "Bearer [redacted]".
  if (!EqualFoldAscii(scheme, "ZELK-HMAC-SHA256")) return out + std::string(kRedacted);
  std::string_view rest = value.substr(blank + 1);
  bool first = true;
  size_t pos = 0;
  // Using <= lets the final segment after the last comma be read; empty segments from doubled or
  // trailing commas are skipped, so no ", " is written for them.
  while (pos <= rest.size()) {
    size_t comma = rest.find(',', pos);
    if (comma == std::string_view::npos) comma = rest.size();
    const std::string_view part = trimBlanks(rest.substr(pos, comma - pos));
    pos = comma + 1;
    if (part.empty()) continue;
    if (!first) out += ", ";
    first = false;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A parameter without '=' cannot be recognised as a kept field, so it is hidden whole.
      out += kRedacted;
      continue;
    }
    const std::string_view name = trimBlanks(part.substr(0, eq));
    // Example: "ZELK-HMAC-SHA256 Credential=k/scope, SignedHeaders=host, Signature=ab12" becomes
    // "ZELK-HMAC-SHA256 Credential=k/scope, SignedHeaders=host, Signature=[redacted]".
    if (EqualFoldAscii(name, "Credential") || EqualFoldAscii(name, "SignedHeaders")) {
      out += printable(part);
    } else {
      out += printable(name) + "=" + std::string(kRedacted);
    }
  }
  return out;
}

// "1.234 ms"
std::string millis(std::chrono::microseconds us) {
  const long long n = us.count();
  // Adding 1000 and dropping the first digit pads the fraction to three digits: 1234 us gives
  // "1234" and then "234", so "1.234 ms"; 5 us gives "1005", "005", so "0.005 ms".
  std::string frac = std::to_string(1000 + n % 1000).substr(1);
  return std::to_string(n / 1000) + "." + frac + " ms";
}

std::string bodyLine(std::string_view what, size_t size, std::string_view contentType) {
  // Singular only for exactly one byte; zero is written as "0 bytes".
  std::string out = std::string(what) + ": " + std::to_string(size) + (size == 1 ? " byte" : " bytes");
  if (!contentType.empty()) out += ", " + printable(contentType);
  return out;
}

}  // namespace

bool TracingRequested(const Env& env) { return env.Get(kDebugVariable) == std::optional<std::string>(kDebugApi); }

std::string TraceHeaderValue(std::string_view name, std::string_view value) {
  // The authorization headers are checked first so they keep their scheme; the word list below
  // would otherwise never see them, as neither name contains a listed word.
  if (EqualFoldAscii(name, "Authorization") || EqualFoldAscii(name, "Proxy-Authorization")) {
    return authorizationValue(value);
  }
  if (secretHeader(name)) return std::string(kRedacted);
  // The secret-word check runs before this one, so a header whose name contains a listed word is
  // hidden whole even if it also names a location.
  if (EqualFoldAscii(name, "Location") || EqualFoldAscii(name, "Content-Location")) {
    return printable(RedactUrl(value));
  }
  return printable(value);
}

void HttpTrace::line(char kind, std::string_view text) {
  // Each entry is "kind text" plus a newline, kept in text_ until Flush writes the lot.
  text_ += kind;
  text_ += ' ';
  text_ += text;
  text_ += '\n';
}

void HttpTrace::Request(std::string_view method, std::string_view url) {
  line('*', "request: " + printable(method) + " " + printable(RedactUrl(url)));
}

void HttpTrace::Proxy(std::string_view proxy) {
  line('*', "proxy: " + (proxy.empty() ? std::string("none") : printable(RedactUrl(proxy))));
}

void HttpTrace::Dropped(const std::vector<DroppedHeader>& dropped) {
  for (const DroppedHeader& d : dropped) line('*', "header not sent: " + printable(d.name) + " (" + d.reason + ")");
}

void HttpTrace::Sent(std::string_view method, const Url& url, bool viaProxy, const std::vector<HttpHeader>& headers,
                     bool hasBody, size_t bodySize) {
  // Through a proxy a plain-HTTP request names the whole URL; an https one
  // goes through a tunnel and names the path only.
  std::string target = RequestTarget(url);
  // The full form is built from scheme, host and the request target.
  if (viaProxy && url.scheme == "http") target = url.scheme + "://" + url.host + target;
  line('>', printable(method) + " " + printable(target) + " HTTP/1.1");
  std::string_view contentType;
  for (const HttpHeader& h : headers) {
    const std::string value = TraceHeaderValue(h.name, h.value);
    line('>', printable(h.name) + ":" + (value.empty() ? "" : " " + value));
    // The raw value is kept; bodyLine escapes it when the line is written, and a later
    // Content-Type header replaces an earlier one.
    if (EqualFoldAscii(h.name, "Content-Type")) contentType = h.value;
  }
  if (hasBody) line('*', bodyLine("request body", bodySize, contentType));
}

void HttpTrace::Answer(std::string_view head, size_t bodySize) {
  if (head.empty()) return;
  std::string contentType;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view l = head.substr(pos, nl - pos);
    pos = nl + 1;
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.remove_suffix(1);
    if (l.empty()) continue;
    // A status line starts a new answer, so a content type seen in an interim answer such as 100
    // Continue is forgotten and the body line reports only the final answer's type.
    if (l.starts_with("HTTP/")) {
      contentType.clear();
      line('<', printable(l));
      continue;
    }
    const size_t colon = l.find(':');
    // Lines without a colon are echoed escaped rather than treated as headers.
    if (colon == std::string_view::npos) {
      line('<', printable(l));
      continue;
    }
    const std::string_view name = l.substr(0, colon), value = trimBlanks(l.substr(colon + 1));
    if (EqualFoldAscii(name, "Content-Type")) contentType = std::string(value);
    const std::string shown = TraceHeaderValue(name, value);
    line('<', printable(name) + ":" + (shown.empty() ? "" : " " + shown));
  }
  // The body line is written even when the head has no Content-Type; then only the size is shown.
  line('*', bodyLine("answer body", bodySize, contentType));
}

void HttpTrace::Timings(const HopTimings& t) {
  std::string text;
  // Steps the transport could not time are left out; if none were timed, no timings line is
  // written at all.
  auto add = [&text](std::string_view label, const std::optional<std::chrono::microseconds>& v) {
    if (!v) return;
    if (!text.empty()) text += ", ";
    text += std::string(label) + " " + millis(*v);
  };
  add("name resolved", t.nameResolved);
  add("connected", t.connected);
  add("TLS done", t.tlsDone);
  add("first byte", t.firstByte);
  add("total", t.total);
  if (!text.empty()) line('*', "timings: " + text);
}

void HttpTrace::Redirect(int status, std::string_view to, std::string_view method, bool bodyDropped) {
  line('*', "redirect: " + std::to_string(status) + " to " + printable(RedactUrl(to)) + ", followed as " +
                printable(method) + (bodyDropped ? " without the body" : ""));
}

void HttpTrace::Failed(std::string_view reason) { line('*', "failed: " + printable(reason)); }

void HttpTrace::Retry(int attempt, int attempts, std::string_view reason, std::string_view wait) {
  line('*', "retry: attempt " + std::to_string(attempt) + " of " + std::to_string(attempts) + " after " +
                printable(reason) + ", waiting " + std::string(wait));
}

void HttpTrace::Flush() {
  // Writes everything collected in a single call and then clears the buffer, so a second Flush
  // writes only lines added after the first; with nothing collected, nothing is written.
  if (text_.empty()) return;
  (void)w_.Write(text_);
  text_.clear();
}

}  // namespace zelk::platform
