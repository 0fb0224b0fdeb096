#include "cli/internal/platform/url.h"

#include <array>

#include "cli/internal/platform/text.h"

namespace zelk::platform {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Byte classes, built at compile time.
constexpr std::array<bool, 256> byteSet(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr auto kPathSegmentKeep = byteSet("-._~$&+:=@");
constexpr auto kFormKeep = byteSet("-_.~");
// Host names: unreserved and sub-delimiter characters; bytes from 0x80 up
// (internationalised names) are let through as well.
constexpr auto kHostChars = byteSet("-._~!$&'()*+,;=");
constexpr auto kSchemeChars = byteSet("+-.");

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char toLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLower(c);
  return out;
}

void appendEscaped(std::string& out, unsigned char b) {
  out += '%';
  out += kUpperHex[b >> 4];
  out += kUpperHex[b & 0x0F];
}

// The length of the scheme at the start of s when s starts with
// "scheme:", otherwise 0.
size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!kSchemeChars[static_cast<unsigned char>(c)]) return 0;
  }
  return 0;
}

// Where a reader sees a password that the URL's own rules do not find: a
// password holding "/", "?" or "#" written without escapes ends the
// authority early, before its "@". Such a password runs from the first ":"
// after "//" to the last "@" (unless a "/" comes before that ":").
bool apparentPassword(std::string_view text, size_t* colon, size_t* at) {
  const size_t schemeLen = schemeLength(text);
  if (schemeLen == 0 || text.substr(schemeLen + 1, 2) != "//") return false;
  const size_t authStart = schemeLen + 3;
  const size_t authEnd = text.find_first_of("/?#", authStart);
  if (text.substr(authStart, authEnd - authStart).find('@') != std::string_view::npos) return false;  // RedactUrl's
  *colon = text.find(':', authStart);
  *at = text.rfind('@');
  if (*colon == std::string_view::npos || *at == std::string_view::npos || *at < *colon) return false;
  const size_t slash = text.find('/', authStart);
  return slash == std::string_view::npos || slash > *colon;
}

// The error for a text that is no URL. It never shows what may be a
// password: the text is quoted with it hidden, and a problem that would
// quote a piece of such a text is told without the piece.
Error parseError(std::string_view text, std::string_view what) {
  size_t colon = 0, at = 0;
  if (!apparentPassword(text, &colon, &at)) return Error{"parse " + Quote(RedactUrl(text)) + ": " + std::string(what)};
  std::string shown(text.substr(0, colon + 1));
  shown += "xxxxx";
  shown += text.substr(at);
  std::string problem(what);
  if (problem.find('"') != std::string::npos) {
    problem = "invalid URL (a \"/\", \"?\" or \"#\" in a password is written percent-encoded)";
  }
  return Error{"parse " + Quote(shown) + ": " + problem};
}

// Checks "host" or "host:port" (the host possibly an IPv6 literal in
// brackets); returns the problem, or an empty text.
std::string checkHost(std::string_view hostport) {
  std::string_view host = hostport, port;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "invalid port " + Quote(after) + " after host";
      port = after.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2)) {
      bool ok = hexValue(c) >= 0 || c == ':' || c == '.' || c == '%' || kHostChars[static_cast<unsigned char>(c)];
      if (!ok) return "invalid character " + Quote(std::string_view(&c, 1)) + " in host name";
    }
  } else {
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) return "invalid port " + Quote(hostport.substr(colon)) + " after host";
    }
    for (char c : host) {
      auto b = static_cast<unsigned char>(c);
      if (b < 0x80 && !kHostChars[b]) return "invalid character " + Quote(std::string_view(&c, 1)) + " in host name";
    }
  }
  if (host.empty()) return "missing host";
  for (char c : port) {
    if (c < '0' || c > '9') return "invalid port " + Quote(std::string(":") + std::string(port)) + " after host";
  }
  return "";
}

// Resolves percent-escapes; the problem goes to *bad.
bool unescape(std::string_view s, std::string* out, std::string* bad) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) {
      *bad = std::string(s.substr(i));
      return false;
    }
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) {
      *bad = std::string(s.substr(i, 3));
      return false;
    }
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out += in.substr(0, next);
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

std::string Url::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return lower(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return lower(h.substr(0, colon));
}

std::string Url::port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', start);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return parseError(text, "invalid control character in URL");
  }
  size_t schemeLen = schemeLength(text);
  if (schemeLen == 0) return parseError(text, "missing protocol scheme");
  Url u;
  u.scheme = lower(text.substr(0, schemeLen));
  std::string_view rest = text.substr(schemeLen + 1);
  if (!rest.starts_with("//")) return parseError(text, "missing host");
  rest.remove_prefix(2);

  size_t authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (std::string problem = checkHost(authority); !problem.empty()) return parseError(text, problem);
  u.host = std::string(authority);

  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.rawPath = std::string(rest);
  std::string bad;
  if (!unescape(u.rawPath, &u.path, &bad)) return parseError(text, "invalid URL escape " + Quote(bad));
  return u;
}

Result<std::string> ResolveReference(const Url& base, std::string_view ref) {
  for (char c : ref) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return parseError(ref, "invalid control character in URL");
  }
  std::string_view r = ref.substr(0, ref.find('#'));
  if (schemeLength(r) > 0) {
    Result<Url> abs = ParseUrl(r);
    if (!abs) return abs.error();
    std::string out = abs->scheme + "://" + (abs->userinfo.empty() ? "" : abs->userinfo + "@") + abs->host +
                      removeDotSegments(abs->rawPath);
    if (r.find('?') != std::string_view::npos) {
      out += '?';
      out += abs->rawQuery;
    }
    return out;
  }
  std::string prefix = base.scheme + ":";
  if (r.starts_with("//")) return ResolveReference(base, prefix + std::string(r));

  prefix += "//" + (base.userinfo.empty() ? "" : base.userinfo + "@") + base.host;
  size_t q = r.find('?');
  std::string_view refPath = r.substr(0, q);
  std::string path;
  std::string query;
  bool hasQuery = q != std::string_view::npos;
  if (hasQuery) query = std::string(r.substr(q + 1));
  if (refPath.empty()) {
    path = base.rawPath;
    if (!hasQuery) {
      hasQuery = !base.rawQuery.empty();
      query = base.rawQuery;
    }
  } else if (refPath[0] == '/') {
    path = removeDotSegments(refPath);
  } else {
    std::string merged;
    if (base.rawPath.empty()) {
      merged = "/";
      merged += refPath;
    } else {
      merged = base.rawPath.substr(0, base.rawPath.rfind('/') + 1) + std::string(refPath);
    }
    path = removeDotSegments(merged);
  }
  std::string out = prefix + path;
  if (hasQuery) {
    out += '?';
    out += query;
  }
  Result<Url> check = ParseUrl(out);
  if (!check) return check.error();
  return out;
}

bool SentAsWritten(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7F && std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

std::string JoinUrl(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out;
  out.reserve(base.size() + path.size());
  out.append(base).append(path);
  return out;
}

std::string RequestTarget(const Url& u) {
  std::string out;
  auto escape = [&out](std::string_view s) {
    for (char c : s) {
      if (SentAsWritten(c)) {
        out += c;
      } else {
        appendEscaped(out, static_cast<unsigned char>(c));
      }
    }
  };
  escape(u.rawPath.empty() ? std::string_view("/") : std::string_view(u.rawPath));
  if (!u.rawQuery.empty()) {
    out += '?';
    escape(u.rawQuery);
  }
  return out;
}

std::string RedactUrl(std::string_view text) {
  size_t schemeLen = schemeLength(text);
  if (schemeLen == 0 || text.substr(schemeLen + 1, 2) != "//") return std::string(text);
  size_t authStart = schemeLen + 3;
  size_t authEnd = text.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = text.size();
  std::string_view authority = text.substr(authStart, authEnd - authStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, authStart + colon + 1));
  out += "xxxxx";
  out += text.substr(authStart + at);
  return out;
}

std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (kPathSegmentKeep[b]) {
      out += c;
    } else {
      appendEscaped(out, b);
    }
  }
  return out;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  auto encode = [&out](std::string_view s) {
    for (char c : s) {
      auto b = static_cast<unsigned char>(c);
      if (kFormKeep[b]) {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        appendEscaped(out, b);
      }
    }
  };
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '&';
    encode(fields[i].first);
    out += '=';
    encode(fields[i].second);
  }
  return out;
}

}  // namespace zelk::platform
