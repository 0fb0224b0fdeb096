// The default HTTP client on libcurl. libcurl is opened with the first
// request; the client follows redirects itself (so that it decides which
// headers travel to another host), picks the proxy from the environment
// itself, and hands libcurl one request at a time with exactly the headers
// the caller set plus Host and Content-Length.
#include "cli/internal/platform/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <type_traits>

#include "cli/internal/platform/dynlib.h"
#include "cli/internal/platform/text.h"

namespace zelk::platform {

// ---------------------------------------------------------------------------
// HttpRequest

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

void HttpRequest::SetHeader(std::string_view name, std::string_view value) {
  auto it = std::find_if(headers.begin(), headers.end(), [&](const HttpHeader& h) { return equalFold(h.name, name); });
  if (it == headers.end()) {
    headers.push_back(HttpHeader{std::string(name), std::string(value)});
    return;
  }
  it->name = std::string(name);
  it->value = std::string(value);
  headers.erase(std::remove_if(it + 1, headers.end(), [&](const HttpHeader& h) { return equalFold(h.name, name); }),
                headers.end());
}

const std::string* HttpRequest::FindHeader(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (equalFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Proxy selection

namespace {

// An IP address as 16 bytes (IPv4 mapped into IPv6), or nothing.
std::optional<std::array<uint8_t, 16>> parseIp(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isV4(const std::array<uint8_t, 16>& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool isLoopbackIp(const std::array<uint8_t, 16>& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoopback6;
}

// Whether ip lies in the CIDR block written as "address/bits".
bool inCidr(std::string_view cidr, const std::array<uint8_t, 16>& ip, bool* valid) {
  *valid = false;
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto net = parseIp(cidr.substr(0, slash));
  std::string_view bitsText = cidr.substr(slash + 1);
  if (!net || bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int bits = std::atoi(std::string(bitsText).c_str());
  bool v4 = cidr.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return false;
  *valid = true;
  if (v4) {
    if (!isV4(ip)) return false;
    bits += 96;
  }
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((ip[byte] & mask) != ((*net)[byte] & mask)) return false;
  }
  return true;
}

// A name written with the root's trailing dot is the same name:
// "localhost." is localhost, "api.example." is api.example.
void dropRootDot(std::string& name) {
  if (name.size() > 1 && name.back() == '.') name.pop_back();
}

// Whether NO_PROXY excludes hostname (lower case, no brackets) with port.
bool excludedByNoProxy(std::string_view noProxy, const std::string& hostname, const std::string& port) {
  auto ip = parseIp(hostname);
  size_t pos = 0;
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = lower(trimBlanks(noProxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    bool validCidr = false;
    if (ip && inCidr(entry, *ip, &validCidr)) return true;
    if (validCidr || entry.find('/') != std::string::npos) continue;
    // host, host:port, [v6], [v6]:port, or a bare IPv6 address
    std::string entryHost = entry, entryPort;
    if (entry[0] == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos) continue;
      entryHost = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') entryPort = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      entryHost = entry.substr(0, colon);
      entryPort = entry.substr(colon + 1);
    }
    dropRootDot(entryHost);
    if (entryHost.empty()) continue;
    bool portOk = entryPort.empty() || entryPort == port;
    if (auto entryIp = parseIp(entryHost)) {
      if (ip && *ip == *entryIp && portOk) return true;
      continue;
    }
    // "example.com" matches the name and its subdomains, ".example.com" and
    // "*.example.com" only the subdomains.
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    bool matchSelf = entryHost[0] != '.';
    std::string suffix = matchSelf ? "." + entryHost : entryHost;
    if ((hostname.ends_with(suffix) || (matchSelf && hostname == entryHost)) && portOk) return true;
  }
  return false;
}

std::string envAny(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string ProxyForUrl(const Url& url) {
  std::string hostname = url.hostname();
  dropRootDot(hostname);
  if (hostname == "localhost" || hostname.ends_with(".localhost")) return "";
  auto ip = parseIp(hostname);
  if (ip && isLoopbackIp(*ip)) return "";
  std::string proxy = url.scheme == "https" ? envAny("HTTPS_PROXY", "https_proxy") : envAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  std::string port = url.port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  if (excludedByNoProxy(envAny("NO_PROXY", "no_proxy"), hostname, port)) return "";
  // A proxy written without a scheme is an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// ---------------------------------------------------------------------------
// libcurl

namespace {

constexpr const char* kLibcurl = "libcurl.so.4";
constexpr int kMaxRedirects = 10;
constexpr long kReadBufferSize = 256 * 1024;
// The most an answer's head (status line and header lines, interim 1xx
// answers and trailers included) may take. libcurl keeps its own, larger
// bounds (a line of 100 KB, 300 KB in all), which end in less telling errors.
constexpr size_t kMaxAnswerHead = 64 * 1024;
constexpr const char* kHeadTooLarge = "answer headers too large (more than 64 KiB)";

struct CurlApi {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) init = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_easy_reset) reset = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFree = nullptr;
};

struct LoadedCurl {
  CurlApi api;
  std::string error;  // empty when usable
};

LoadedCurl loadCurl() {
  LoadedCurl out;
  Result<DynamicLibrary> lib = DynamicLibrary::Open(kLibcurl);
  if (!lib) {
    out.error = lib.error().message;
    return out;
  }
  CurlApi& a = out.api;
  auto need = [&](const char* name, auto* fn) {
    if (out.error.empty()) {
      if (Status s = lib->Load(name, fn)) out.error = s->message;
    }
  };
  need("curl_global_init", &a.globalInit);
  need("curl_easy_init", &a.init);
  need("curl_easy_cleanup", &a.cleanup);
  need("curl_easy_reset", &a.reset);
  need("curl_easy_setopt", &a.setopt);
  need("curl_easy_perform", &a.perform);
  need("curl_easy_getinfo", &a.getinfo);
  need("curl_easy_strerror", &a.strerror);
  need("curl_slist_append", &a.slistAppend);
  need("curl_slist_free_all", &a.slistFree);
  if (!out.error.empty()) return out;
  if (a.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) out.error = std::string("cannot initialise ") + kLibcurl;
  return out;
}

const LoadedCurl& curl() {
  static const LoadedCurl loaded = loadCurl();
  return loaded;
}

// "Get" for GET: the method as it opens a transport error.
std::string opName(std::string_view method) {
  std::string out(method.substr(0, 1));
  out += lower(method.substr(1));
  return out;
}

bool isToken(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kSpecials.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// "30 s", "300 ms", "1.5 s".
std::string formatDuration(std::chrono::steady_clock::duration d) {
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  if (ms < 1000) return std::to_string(ms) + " ms";
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + " s";
}

std::string timeoutReason(const Context& ctx) {
  if (ctx.timeout) return "request timed out after " + formatDuration(*ctx.timeout);
  return "request deadline exceeded";
}

// The URL as libcurl gets it: no user-info (credentials in a URL are never
// sent), no fragment, and the bytes a request target cannot carry escaped.
std::string wireUrl(const Url& u) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  auto escape = [](std::string& out, std::string_view s) {
    for (char c : s) {
      auto b = static_cast<unsigned char>(c);
      if (SentAsWritten(c)) {
        out += c;
      } else {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
      }
    }
  };
  std::string out = u.scheme + "://" + u.host;
  escape(out, u.rawPath.empty() ? std::string_view("/") : std::string_view(u.rawPath));
  if (!u.rawQuery.empty()) {
    out += '?';
    escape(out, u.rawQuery);
  }
  return out;
}

// scheme, host and port: what must stay the same for credentials to follow
// a redirect.
std::string origin(const Url& u) {
  std::string port = u.port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return u.scheme + "://" + u.hostname() + ":" + port;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request on the wire.
struct Hop {
  std::string method;
  Url url;
  std::string urlText;
  const std::vector<HttpHeader>* headers = nullptr;
  bool dropAuthorization = false;
  bool hasBody = false;
  const std::string* body = nullptr;
  // A redirect turned the request into one without body: the headers that
  // describe the body stay behind with it.
  bool dropBodyHeaders = false;
};

// Headers that describe a request's body: Content-Type, Content-Encoding,
// Content-Language, Content-Location, Content-MD5, Content-Digest and every
// other Content-* name, Digest and Repr-Digest. The signature's content
// hash (X-Zelk-Content-Sha256) is not among them: it travels with the rest
// of the signature, which covered the method and the body of the first
// request and so cannot verify after such a redirect; the hash keeps saying
// which body was signed, and the service refuses the request instead of
// taking it as signed.
bool describesBody(std::string_view name) {
  return (name.size() > 8 && equalFold(name.substr(0, 8), "Content-")) || equalFold(name, "Digest") ||
         equalFold(name, "Repr-Digest");
}

struct Answer {
  long status = 0;
  std::string body;
  std::string location;
  bool hasLocation = false;
  bool outOfMemory = false;  // the body did not fit in memory; the transfer was stopped
  size_t headBytes = 0;      // of every head this request received
  bool interim = false;      // the head being read is a 1xx one
  bool headDone = false;     // the final answer's head has ended
  bool headTooLarge = false;  // more than kMaxAnswerHead; the transfer was stopped
  std::string contentLength;  // the length the current answer announces, leading zeros dropped
  bool conflictingLength = false;  // two different Content-Length values; the transfer was stopped
  int socketErrno = 0;  // why a socket could not be opened
};

// Checks every value of a Content-Length line ("5" or a list "5, 5")
// against the one the answer announced first; false when one differs.
bool sameLength(Answer* a, std::string_view value) {
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view v = trimBlanks(value.substr(pos, comma - pos));
    pos = comma + 1;
    while (v.size() > 1 && v[0] == '0') v.remove_prefix(1);
    if (a->contentLength.empty()) {
      a->contentLength = std::string(v);
    } else if (v != a->contentLength) {
      return false;
    }
  }
  return true;
}

// Answers up to this size are read into a buffer of the size their
// Content-Length announces; larger ones start there and grow.
constexpr size_t kMaxBodyReserve = size_t{1} << 30;
// Buffers from this size on are backed by transparent huge pages where the
// system offers them.
constexpr size_t kHugeBodyFrom = size_t{4} << 20;

// Makes room for a body of the announced length at once: growing by doubling
// would touch about twice the memory and copy the body several times. A
// large buffer is marked for transparent huge pages, so that filling it
// costs one page fault per 2 MiB instead of one per 4 KiB. An announcement
// that cannot be met changes nothing: the body then grows as it arrives.
void reserveBody(std::string& body, std::string_view contentLength) {
  contentLength = trimBlanks(contentLength);
  if (contentLength.empty() || contentLength.size() > 18 ||
      !std::all_of(contentLength.begin(), contentLength.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return;
  }
  const size_t announced = std::strtoull(std::string(contentLength).c_str(), nullptr, 10);
  if (announced <= body.capacity() || announced > kMaxBodyReserve) return;
  try {
    body.reserve(announced);
  } catch (const std::exception&) {
    return;
  }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (body.capacity() >= kHugeBodyFrom) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<uintptr_t>(body.data());
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (begin + body.capacity()) & ~(kHuge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
}

// Called from libcurl's C code: no exception may leave it. An answer that
// does not fit in memory stops the transfer (a short count makes libcurl
// give up) and is reported as such.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  try {
    a->body.append(data, size * n);
  } catch (const std::exception&) {
    a->outOfMemory = true;
    return 0;
  }
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  a->headBytes += size * n;
  if (a->headBytes > kMaxAnswerHead) {
    a->headTooLarge = true;
    return 0;
  }
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (!a->interim) a->headDone = true;
    return size * n;
  }
  if (line.starts_with("HTTP/") && !a->headDone) {
    // A new answer (after 1xx ones): only the last one counts.
    a->location.clear();
    a->hasLocation = false;
    a->contentLength.clear();
    const size_t blank = line.find(' ');
    a->interim = blank != std::string_view::npos && line.substr(blank + 1).starts_with("1");
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  const std::string_view name = line.substr(0, colon);
  if (equalFold(name, "Location") && !a->hasLocation) {
    try {  // called from libcurl's C code, like onBody
      a->location = std::string(trimBlanks(line.substr(colon + 1)));
    } catch (const std::exception&) {
      a->outOfMemory = true;
      return 0;
    }
    a->hasLocation = true;
  } else if (equalFold(name, "Content-Length")) {
    try {
      if (!sameLength(a, line.substr(colon + 1))) {
        a->conflictingLength = true;
        return 0;
      }
    } catch (const std::exception&) {
      a->outOfMemory = true;
      return 0;
    }
    reserveBody(a->body, line.substr(colon + 1));
  }
  return size * n;
}

class SlistGuard {
 public:
  explicit SlistGuard(const CurlApi& api) : api_(api) {}
  ~SlistGuard() {
    if (list_) api_.slistFree(list_);
  }
  bool Append(const std::string& line) {
    curl_slist* next = api_.slistAppend(list_, line.c_str());
    if (!next) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  const CurlApi& api_;
  curl_slist* list_ = nullptr;
};

// Whether OpenSSL's complaint says that the peer's first bytes were no TLS
// record at all, as when a plain HTTP server answers a handshake.
bool notTls(const char* errbuf) {
  for (const char* sign : {"wrong version number", "packet length too long", "unknown protocol"}) {
    if (std::strstr(errbuf, sign) != nullptr) return true;
  }
  return false;
}

// CURLE_TOO_LARGE of libcurl 8.6 and later, which the headers this is built
// with may not know.
constexpr int kCurleTooLarge = 100;

std::string verifyReason(long result, const Hop& hop, const char* errbuf) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate is not yet valid";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "certificate signed by unknown authority";
    case X509_V_ERR_CERT_REVOKED:
      return "certificate has been revoked";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "certificate does not match host " + Quote(hop.url.hostname());
    default:
      break;
  }
  // libcurl checks the name itself once the chain verified.
  if (std::strstr(errbuf, "target host name") != nullptr) {
    return "certificate does not match host " + Quote(hop.url.hostname());
  }
  std::string text = errbuf;
  const std::string prefix = "SSL certificate problem: ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text.empty() ? "verification failed" : text;
}

// The system's text for an error number, starting in lower case like the
// other reasons ("connection refused", "too many open files").
std::string errnoText(int err) {
  char buf[256] = {};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  std::string s = strerror_r(err, buf, sizeof buf);
#else
  std::string s = strerror_r(err, buf, sizeof buf) == 0 ? buf : "";
#endif
  if (s.empty()) return "error " + std::to_string(err);
  if (s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 'a' - 'A';
  return s;
}

std::string connectReason(long osErrno, int socketErrno) {
  if (socketErrno != 0) return errnoText(socketErrno);
  if (osErrno != 0) return errnoText(static_cast<int>(osErrno));
  return "cannot connect";
}

// The text of a libcurl result code, in lower case like the other reasons.
std::string codeText(const CurlApi& c, CURLcode rc) {
  switch (rc) {
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return "bad argument";
    case CURLE_UNKNOWN_OPTION:
      return "unknown option";
    case CURLE_NOT_BUILT_IN:
      return "not built in";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory";
    default:
      break;
  }
  std::string s = c.strerror(rc);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] += 'a' - 'A';
  return s;
}

// Sets options on a handle with the argument type libcurl reads for each
// (long, a data pointer, a function pointer or curl_off_t, checked when
// compiling) and keeps the first refusal: a request libcurl would send
// otherwise than asked is not sent.
class Options {
 public:
  Options(const CurlApi& c, CURL* h) : c_(c), h_(h) {}

  template <CURLoption Opt, typename T>
  void Set(const char* name, T value) {
    if constexpr (Opt < CURLOPTTYPE_OBJECTPOINT) {
      static_assert(std::is_same_v<T, long>, "libcurl reads a long for this option");
    } else if constexpr (Opt < CURLOPTTYPE_FUNCTIONPOINT) {
      static_assert(std::is_pointer_v<T> && std::is_object_v<std::remove_pointer_t<T>>,
                    "libcurl reads a data pointer for this option");
    } else if constexpr (Opt < CURLOPTTYPE_OFF_T) {
      static_assert(std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>,
                    "libcurl reads a function pointer for this option");
    } else {
      static_assert(Opt < CURLOPTTYPE_BLOB && std::is_same_v<T, curl_off_t>, "libcurl reads a curl_off_t here");
    }
    if (!failure_.empty()) return;
    CURLcode rc = c_.setopt(h_, Opt, value);
    if (rc != CURLE_OK) failure_ = std::string(kLibcurl) + " refused option " + name + ": " + codeText(c_, rc);
  }

  // The first refusal, or "".
  const std::string& failure() const { return failure_; }

 private:
  const CurlApi& c_;
  CURL* h_;
  std::string failure_;
};

#define ZELK_SETOPT(options, opt, value) (options).Set<opt>(#opt, value)

// Reads a long the handle reports; false when libcurl cannot say.
template <CURLINFO Info>
bool getLong(const CurlApi& c, CURL* h, long* out) {
  static_assert((Info & CURLINFO_TYPEMASK) == CURLINFO_LONG, "libcurl reports something else than a long here");
  *out = 0;
  return c.getinfo(h, Info, out) == CURLE_OK;
}

// Opens the sockets of a request for libcurl, keeping the system's reason
// when that fails (libcurl itself would only say that it cannot connect).
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) *static_cast<int*>(user) = errno;
  return fd;
}

class CurlClient : public HttpClient {
 public:
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    std::string method = req.method.empty() ? "GET" : req.method;
    if (!isToken(method)) {
      // Not a method at all (it could even break the request line): quoted.
      return Error{"invalid method " + Quote(method) + " for " + Quote(RedactUrl(req.url))};
    }
    std::string op = opName(method);
    auto fail = [&op](std::string_view url, const std::string& reason) {
      return Error{op + " " + Quote(RedactUrl(url)) + ": " + reason};
    };
    Result<Url> parsed = ParseUrl(req.url);
    if (!parsed) return parsed.error();
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      return fail(req.url, "unsupported protocol scheme " + Quote(parsed->scheme));
    }
    for (const HttpHeader& h : req.headers) {
      if (!isToken(h.name)) return fail(req.url, "invalid header field name " + Quote(h.name));
      if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        // The value may be a credential: name the header, never the value.
        return fail(req.url, "invalid header field value for " + Quote(h.name));
      }
    }
    const LoadedCurl& lib = curl();
    if (!lib.error.empty()) return fail(req.url, lib.error);

    // The process shares one handle (and with it the open connections); a
    // second thread sending at the same time gets a handle of its own.
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    CURL* handle = nullptr;
    if (lock.owns_lock()) {
      if (!shared_) shared_ = lib.api.init();
      handle = shared_;
    } else {
      handle = lib.api.init();
    }
    if (!handle) return fail(req.url, std::string("cannot initialise ") + kLibcurl);
    struct Release {
      const CurlApi& api;
      CURL* handle;
      bool own;
      ~Release() {
        if (own) api.cleanup(handle);
      }
    } release{lib.api, handle, !lock.owns_lock()};

    std::string initialOrigin = origin(*parsed);
    Hop hop{method, std::move(parsed).value(), req.url, &req.headers, false, req.has_body, &req.body};
    for (int redirects = 0;; ++redirects) {
      Answer answer;
      std::string reason;
      if (!perform(lib.api, handle, ctx, hop, &answer, &reason)) return fail(hop.urlText, reason);
      if (!isRedirect(answer.status) || !answer.hasLocation || answer.location.empty()) {
        return HttpResponse{static_cast<int>(answer.status), std::move(answer.body)};
      }
      if (redirects == kMaxRedirects) return fail(hop.urlText, "stopped after 10 redirects");
      Result<std::string> next = ResolveReference(hop.url, answer.location);
      if (!next) return fail(hop.urlText, "invalid redirect location " + Quote(RedactUrl(answer.location)));
      Result<Url> nextUrl = ParseUrl(*next);
      if (!nextUrl) return fail(hop.urlText, "invalid redirect location " + Quote(RedactUrl(answer.location)));
      if (nextUrl->scheme != "http" && nextUrl->scheme != "https") {
        return fail(*next, "unsupported protocol scheme " + Quote(nextUrl->scheme));
      }
      if (answer.status != 307 && answer.status != 308) {
        // 301, 302 and 303 continue as a GET without body (a HEAD stays one).
        if (hop.method != "HEAD") hop.method = "GET";
        hop.hasBody = false;
        hop.dropBodyHeaders = true;
      }
      hop.dropAuthorization = origin(*nextUrl) != initialOrigin;
      hop.url = std::move(nextUrl).value();
      hop.urlText = *next;
    }
  }

 private:
  // Sends one request and reads its answer; on failure *reason says why.
  static bool perform(const CurlApi& c, CURL* h, const Context& ctx, const Hop& hop, Answer* answer,
                      std::string* reason) {
    long timeoutMs = 0;
    if (ctx.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        *reason = timeoutReason(ctx);
        return false;
      }
      timeoutMs = static_cast<long>(left.count());
    }

    c.reset(h);
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string url = wireUrl(hop.url);
    std::string proxy = ProxyForUrl(hop.url);
    std::string caFile = envValue("SSL_CERT_FILE");
    std::string caDir = envValue("SSL_CERT_DIR");

    SlistGuard headers(c);
    bool ok = headers.Append("Host: " + hop.url.host);
    bool callerSet[4] = {};  // Accept, Expect, Content-Type, User-Agent
    static constexpr const char* kLibraryHeaders[4] = {"Accept", "Expect", "Content-Type", "User-Agent"};
    for (const HttpHeader& hd : *hop.headers) {
      // Framing is libcurl's business: a caller's Host, Content-Length or
      // Transfer-Encoding never reaches the wire.
      if (equalFold(hd.name, "Host") || equalFold(hd.name, "Content-Length") ||
          equalFold(hd.name, "Transfer-Encoding")) {
        continue;
      }
      if (hop.dropAuthorization && equalFold(hd.name, "Authorization")) continue;
      for (int i = 0; i < 4; ++i) {
        if (equalFold(hd.name, kLibraryHeaders[i])) callerSet[i] = true;
      }
      if (hop.dropBodyHeaders && describesBody(hd.name)) continue;
      // libcurl reads "Name:" followed by nothing but blanks as "remove this
      // header"; "Name;" is its spelling of a header with an empty value. A
      // value of blanks goes out that way (blanks around a header's value
      // are not part of it).
      const bool blank = hd.value.find_first_not_of(" \t\v\f") == std::string::npos;
      ok = ok && headers.Append(blank ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    for (int i = 0; i < 4; ++i) {
      // "Name:" removes a header libcurl would otherwise add.
      if (!callerSet[i]) ok = ok && headers.Append(std::string(kLibraryHeaders[i]) + ":");
    }
    // The headers for a proxy: none but what the proxy protocol needs
    // (libcurl would add the legacy "Proxy-Connection").
    SlistGuard proxyHeaders(c);
    ok = ok && proxyHeaders.Append("Proxy-Connection:");
    if (!ok) {
      *reason = "out of memory";
      return false;
    }

    Options o(c, h);
    ZELK_SETOPT(o, CURLOPT_ERRORBUFFER, errbuf);
    ZELK_SETOPT(o, CURLOPT_URL, url.c_str());
    ZELK_SETOPT(o, CURLOPT_PROTOCOLS_STR, "http,https");
    ZELK_SETOPT(o, CURLOPT_PATH_AS_IS, 1L);
    ZELK_SETOPT(o, CURLOPT_NOSIGNAL, 1L);
    ZELK_SETOPT(o, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    ZELK_SETOPT(o, CURLOPT_FOLLOWLOCATION, 0L);
    ZELK_SETOPT(o, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    ZELK_SETOPT(o, CURLOPT_SSL_VERIFYPEER, 1L);
    ZELK_SETOPT(o, CURLOPT_SSL_VERIFYHOST, 2L);
    ZELK_SETOPT(o, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    ZELK_SETOPT(o, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) {
      ZELK_SETOPT(o, CURLOPT_CAINFO, caFile.c_str());
      ZELK_SETOPT(o, CURLOPT_PROXY_CAINFO, caFile.c_str());
    }
    if (!caDir.empty()) {
      ZELK_SETOPT(o, CURLOPT_CAPATH, caDir.c_str());
      ZELK_SETOPT(o, CURLOPT_PROXY_CAPATH, caDir.c_str());
    }
    // An empty proxy disables libcurl's own reading of the environment.
    ZELK_SETOPT(o, CURLOPT_PROXY, proxy.c_str());
    ZELK_SETOPT(o, CURLOPT_NOPROXY, "");
    ZELK_SETOPT(o, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    ZELK_SETOPT(o, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    ZELK_SETOPT(o, CURLOPT_HTTPHEADER, headers.get());
    ZELK_SETOPT(o, CURLOPT_PROXYHEADER, proxyHeaders.get());
    ZELK_SETOPT(o, CURLOPT_WRITEFUNCTION, &onBody);
    ZELK_SETOPT(o, CURLOPT_WRITEDATA, answer);
    ZELK_SETOPT(o, CURLOPT_HEADERFUNCTION, &onHeader);
    ZELK_SETOPT(o, CURLOPT_HEADERDATA, answer);
    ZELK_SETOPT(o, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    ZELK_SETOPT(o, CURLOPT_OPENSOCKETDATA, &answer->socketErrno);
    ZELK_SETOPT(o, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Reads of up to 256 KiB: a large answer arrives in a sixteenth of the
    // calls libcurl's default of 16 KiB takes.
    ZELK_SETOPT(o, CURLOPT_BUFFERSIZE, kReadBufferSize);

    const std::string& m = hop.method;
    if (m == "HEAD") {
      ZELK_SETOPT(o, CURLOPT_NOBODY, 1L);  // never with a body
    } else if (hop.hasBody || m == "POST" || m == "PUT" || m == "PATCH") {
      // A fixed-length body; "Content-Length: 0" when there is none.
      ZELK_SETOPT(o, CURLOPT_POST, 1L);
      ZELK_SETOPT(o, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.hasBody ? hop.body->size() : 0));
      ZELK_SETOPT(o, CURLOPT_POSTFIELDS, hop.hasBody ? hop.body->data() : "");
      if (m != "POST") ZELK_SETOPT(o, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else {
      ZELK_SETOPT(o, CURLOPT_HTTPGET, 1L);
      if (m != "GET") ZELK_SETOPT(o, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    bool done = false;
    if (!o.failure().empty()) {
      *reason = o.failure();
    } else {
      CURLcode rc = c.perform(h);
      if (rc == CURLE_OK) {
        done = getLong<CURLINFO_RESPONSE_CODE>(c, h, &answer->status);
        if (!done) *reason = std::string(kLibcurl) + " cannot tell the answer's status";
      } else if (answer->outOfMemory) {
        *reason = "the answer does not fit in memory";
      } else if (answer->headTooLarge) {
        *reason = kHeadTooLarge;
      } else if (answer->conflictingLength) {
        *reason = "malformed HTTP answer: conflicting Content-Length values";
      } else {
        *reason = describe(c, h, rc, ctx, hop, proxy, answer->socketErrno, answer->headDone, errbuf);
      }
    }
    // Drop the handle's pointers to this call's buffers and lists; the open
    // connections stay for the next request.
    c.reset(h);
    return done;
  }

  static std::string describe(const CurlApi& c, CURL* h, CURLcode rc, const Context& ctx, const Hop& hop,
                              const std::string& proxy, int socketErrno, bool headDone, const char* errbuf) {
    long osErrno = 0, verify = 0, connectCode = 0;
    getLong<CURLINFO_OS_ERRNO>(c, h, &osErrno);
    getLong<CURLINFO_HTTP_CONNECTCODE>(c, h, &connectCode);
    std::string proxyName = Quote(RedactUrl(proxy));
    // libcurl's own bound of a header line (100 KB) ends the transfer as
    // "out of memory" (8.6 and later: "too large") in the middle of a head.
    if (!headDone && (rc == CURLE_OUT_OF_MEMORY || static_cast<int>(rc) == kCurleTooLarge)) return kHeadTooLarge;
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        return ctx.deadline ? timeoutReason(ctx) : "connection timed out";
      case CURLE_COULDNT_RESOLVE_HOST:
        return "cannot resolve host " + Quote(hop.url.hostname());
      case CURLE_COULDNT_RESOLVE_PROXY:
        return "cannot resolve proxy " + proxyName;
      case CURLE_COULDNT_CONNECT:
        if (!proxy.empty()) {
          return "cannot connect to proxy " + proxyName + ": " + connectReason(osErrno, socketErrno);
        }
        return connectReason(osErrno, socketErrno);
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
        if (rc == CURLE_SSL_CONNECT_ERROR && notTls(errbuf)) {
          return "protocol mismatch: the server does not speak TLS (a plain HTTP port?)";
        }
        getLong<CURLINFO_SSL_VERIFYRESULT>(c, h, &verify);
        // X509_V_ERR_UNSPECIFIED is what libcurl reports before the peer's
        // certificate was looked at.
        if (rc == CURLE_PEER_FAILED_VERIFICATION || (verify != X509_V_OK && verify != X509_V_ERR_UNSPECIFIED)) {
          return "TLS certificate could not be verified: " + verifyReason(verify, hop, errbuf);
        }
        return std::string("TLS handshake failed") + (*errbuf ? std::string(": ") + errbuf : "");
      case CURLE_SSL_CACERT_BADFILE:
        return std::string("cannot read the trusted CA certificates") + (*errbuf ? std::string(": ") + errbuf : "");
      case CURLE_PARTIAL_FILE:
        return "unexpected end of answer body";
      case CURLE_GOT_NOTHING:
        return "server closed the connection without answering";
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before: an HTTP/0.9 answer
        return "malformed HTTP answer";
      case CURLE_SEND_ERROR:
        return "connection lost while sending the request";
      case CURLE_RECV_ERROR:
        if (connectCode != 0 && connectCode != 200) {
          return "proxy " + proxyName + " refused the tunnel: HTTP " + std::to_string(connectCode);
        }
        return "connection lost while reading the answer";
      case CURLE_OUT_OF_MEMORY:
        return "out of memory";
      default:
        break;
    }
    if (!proxy.empty() && connectCode != 0 && connectCode != 200) {
      return "proxy " + proxyName + " refused the tunnel: HTTP " + std::to_string(connectCode);
    }
    return *errbuf ? std::string(errbuf) : std::string(c.strerror(rc));
  }

  std::mutex mu_;
  CURL* shared_ = nullptr;
};

}  // namespace

HttpClient& DefaultHttpClient() {
  // Never destroyed: the handle lives as long as the process, and no
  // destructor at exit touches libcurl.
  static CurlClient* client = new CurlClient;
  return *client;
}

}  // namespace zelk::platform
