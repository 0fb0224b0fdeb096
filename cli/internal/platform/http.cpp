// The program's HTTP client, the same on every system: it checks each
// request, picks the proxy from the environment, follows redirects itself
// (so that it decides which headers travel to another host), keeps the
// request's deadline across them, bounds the answers and words every error
// as `Method "URL": reason`. Each single request goes through an
// HttpTransport (http_transport.h), which speaks the system's HTTP library.
#include "cli/internal/platform/http.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/http_trace.h"
#include "cli/internal/platform/http_transport.h"
#include "cli/internal/platform/retry.h"
#include "cli/internal/platform/text.h"

namespace zelk::platform {

// ---------------------------------------------------------------------------
// HttpRequest

namespace {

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
  auto it = std::find_if(headers.begin(), headers.end(), [&](const HttpHeader& h) { return EqualFoldAscii(h.name, name); });
  if (it == headers.end()) {
    headers.push_back(HttpHeader{std::string(name), std::string(value)});
    return;
  }
  it->name = std::string(name);
  it->value = std::string(value);
  headers.erase(std::remove_if(it + 1, headers.end(), [&](const HttpHeader& h) { return EqualFoldAscii(h.name, name); }),
                headers.end());
}

const std::string* HttpRequest::FindHeader(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (EqualFoldAscii(h.name, name)) return &h.value;
  }
  return nullptr;
}

Status HttpRequest::SetUrl(std::string text) {
  Result<Url> parsed = ParseUrl(text);
  if (!parsed) {
    url.clear();
    parsedUrl.reset();
    return parsed.error();
  }
  url = std::move(text);
  parsedUrl = std::move(parsed).value();
  return std::nullopt;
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


std::string envAny(const Env& env, const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    if (std::string v = env.Value(name); !v.empty()) return v;
  }
  return "";
}

}  // namespace

std::string ProxyForUrl(const Env& env, const Url& url) {
  std::string hostname = url.hostname();
  dropRootDot(hostname);
  if (hostname == "localhost" || hostname.ends_with(".localhost")) return "";
  auto ip = parseIp(hostname);
  if (ip && isLoopbackIp(*ip)) return "";
  std::string proxy =
      url.scheme == "https" ? envAny(env, "HTTPS_PROXY", "https_proxy") : envAny(env, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  std::string port = url.port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  if (excludedByNoProxy(envAny(env, "NO_PROXY", "no_proxy"), hostname, port)) return "";
  // A proxy written without a scheme is an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// ---------------------------------------------------------------------------
// Answers

namespace {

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

}  // namespace

bool AnswerSink::stop(std::string_view reason) noexcept {
  try {
    stopReason_ = std::string(reason);
  } catch (const std::exception&) {
    // No room even for the reason: the stop alone still ends the transfer.
  }
  return false;
}

// Checks every value of a Content-Length line ("5" or a list "5, 5")
// against the one the answer announced first; false when one differs.
bool AnswerSink::sameLength(std::string_view value) {
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view v = trimBlanks(value.substr(pos, comma - pos));
    pos = comma + 1;
    while (v.size() > 1 && v[0] == '0') v.remove_prefix(1);
    if (contentLength_.empty()) {
      contentLength_ = std::string(v);
    } else if (v != contentLength_) {
      return false;
    }
  }
  return true;
}

// An answer that does not fit in memory stops the transfer and is reported
// as such.
bool AnswerSink::Body(std::string_view bytes) noexcept {
  try {
    body_.append(bytes);
  } catch (const std::exception&) {
    return stop("the answer does not fit in memory");
  }
  return true;
}

bool AnswerSink::HeadLine(std::string_view line) noexcept {
  headBytes_ += line.size();
  if (headBytes_ > kMaxAnswerHead) return stop(kAnswerHeadTooLarge);
  if (keepHead_) {
    try {
      head_.append(line);
    } catch (const std::exception&) {
      return stop("the answer does not fit in memory");
    }
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (!interim_) headDone_ = true;
    return true;
  }
  if (line.starts_with("HTTP/") && !headDone_) {
    // A new answer (after 1xx ones): only the last one counts.
    location_.clear();
    hasLocation_ = false;
    retryAfter_.clear();
    contentLength_.clear();
    const size_t blank = line.find(' ');
    interim_ = blank != std::string_view::npos && line.substr(blank + 1).starts_with("1");
    return true;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view name = line.substr(0, colon);
  try {
    if (EqualFoldAscii(name, "Location") && !hasLocation_) {
      location_ = std::string(trimBlanks(line.substr(colon + 1)));
      hasLocation_ = true;
    } else if (EqualFoldAscii(name, "Retry-After") && retryAfter_.empty()) {
      // Bounded by the head's limit, like the line it comes from.
      retryAfter_ = std::string(trimBlanks(line.substr(colon + 1)));
    } else if (EqualFoldAscii(name, "Content-Length")) {
      if (!sameLength(line.substr(colon + 1))) {
        return stop("malformed HTTP answer: conflicting Content-Length values");
      }
      reserveBody(body_, line.substr(colon + 1));
    }
  } catch (const std::exception&) {
    return stop("the answer does not fit in memory");
  }
  return true;
}

// ---------------------------------------------------------------------------
// The client

namespace {

constexpr int kMaxRedirects = 10;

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

// A header field value as RFC 9110 (5.5) allows it: visible characters,
// blanks, tabs and bytes from 0x80 on. A control character (CR, LF and NUL
// among them) could end the header line early or be read differently by
// each server and proxy on the way, so a value holding one is never sent.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string timeoutReason(const Context& ctx) {
  if (ctx.timeout) return "request timed out after " + FormatDuration(*ctx.timeout);
  return "request deadline exceeded";
}

// The scheme, host and port: what must stay the same for credentials to follow
// a redirect.
std::string origin(const Url& u) {
  std::string port = u.port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return u.scheme + "://" + u.hostname() + ":" + port;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that describe a request's body: Content-Type, Content-Encoding,
// Content-Language, Content-Location, Content-MD5, Content-Digest and every
// other Content-* name, Digest and Repr-Digest. The signature's content
// hash (X-Zelk-Content-Sha256) is not among them: it travels with the rest
// of the signature, which covered the method and the body of the first
// request and so cannot verify after such a redirect; the hash keeps saying
// which body was signed, and the service refuses the request instead of
// taking it as signed.
bool describesBody(std::string_view name) {
  return (name.size() > 8 && EqualFoldAscii(name.substr(0, 8), "Content-")) || EqualFoldAscii(name, "Digest") ||
         EqualFoldAscii(name, "Repr-Digest");
}

class PortableClient : public HttpClient {
 public:
  PortableClient(Env& env, std::unique_ptr<HttpTransport> transport, Writer* trace)
      : env_(env), transport_(std::move(transport)), trace_(trace) {}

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
    std::optional<Url> parsed = req.parsedUrl;
    if (!parsed) {
      Result<Url> fresh = ParseUrl(req.url);
      if (!fresh) return fresh.error();
      parsed = std::move(fresh).value();
    }
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      return fail(req.url, "unsupported protocol scheme " + Quote(parsed->scheme));
    }
    // The value may be a credential: a refusal names the header, never the
    // value.
    auto badHeader = [](const HttpRequest& r) -> std::optional<std::string> {
      for (const HttpHeader& h : r.headers) {
        if (!isToken(h.name)) return "invalid header field name " + Quote(h.name);
        if (!isFieldValue(h.value)) return "invalid header field value for " + Quote(h.name);
      }
      return std::nullopt;
    };
    if (auto bad = badHeader(req)) return fail(req.url, *bad);

    // Each attempt follows the redirects anew; the last one's outcome is
    // the request's. An attempt after the first sends the request renewed
    // when the caller asks for that.
    HttpRequest renewed;
    const HttpRequest* current = &req;
    for (int attempt = 1;; ++attempt) {
      if (attempt > 1 && req.renew) {
        renewed = req;
        if (Status bad = req.renew(renewed)) return *bad;
        if (auto badRenewed = badHeader(renewed)) return fail(req.url, *badRenewed);
        current = &renewed;
      }
      Attempt a = send(ctx, *current, method, op, *parsed);
      if (attempt >= ctx.attempts) return std::move(a.result);
      std::optional<std::string> why = RetryReason(req, method, a.status, a.failure, a.reason);
      if (!why) return std::move(a.result);
      const auto wait = RetryWait(env_, attempt + 1, ParseRetryAfter(a.retryAfter, env_.Now()));
      // Every attempt lies inside the deadline: a wait that would reach it
      // leaves the last outcome as the request's.
      if (ctx.deadline && env_.Monotonic() + wait >= *ctx.deadline) return std::move(a.result);
      if (trace_) {
        HttpTrace t(*trace_);
        t.Retry(attempt + 1, ctx.attempts, *why, FormatDuration(wait));
        t.Flush();
      }
      env_.Sleep(wait);
    }
  }

 private:
  // The outcome of one attempt, and what the retry rules read of it.
  struct Attempt {
    Result<HttpResponse> result;
    int status = 0;                            // the final answer's, 0 when the hop failed
    HopFailure failure = HopFailure::kNone;    // how the last hop failed
    std::string reason;                        // the transport's reason for that failure
    std::string retryAfter;                    // the final answer's Retry-After
  };

  // One attempt: the request and every redirect it meets, up to an answer
  // that is no redirect or a failure.
  Attempt send(const Context& ctx, const HttpRequest& req, std::string method, const std::string& op,
               Url url) {
    auto fail = [&op](std::string_view u, const std::string& reason) {
      return Attempt{Error{op + " " + Quote(RedactUrl(u)) + ": " + reason}};
    };
    // The exchange is traced from here on when asked for; a failure ends
    // the hop's trace.
    std::optional<HttpTrace> trace;
    if (trace_) trace.emplace(*trace_);
    auto hopFail = [&](std::string_view url, const std::string& reason) {
      if (trace) {
        trace->Failed(reason);
        trace->Flush();
      }
      return fail(url, reason);
    };

    Redirects policy{origin(url)};
    std::string urlText = req.url;
    bool hasBody = req.has_body;
    for (int redirects = 0;; ++redirects) {
      HopRequest hop;
      hop.method = method;
      hop.url = &url;
      std::vector<DroppedHeader> dropped;
      std::vector<HttpHeader> headers = policy.WireHeaders(req.headers, url, trace ? &dropped : nullptr);
      hop.headers = &headers;
      hop.hasBody = hasBody;
      if (hasBody) hop.body = req.body;
      const std::string proxy = ProxyForUrl(env_, url);
      hop.proxy = proxy;
      if (trace) trace->Request(method, urlText);
      if (ctx.deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - env_.Monotonic());
        if (left.count() <= 0) return hopFail(urlText, timeoutReason(ctx));
        hop.timeLeft = left;
      }
      AnswerSink answer;
      if (trace) answer.KeepHead();
      HopResult result = transport_->RoundTrip(hop, answer);
      if (trace) {
        // What the transport reports it sent; what it was asked to send
        // where it could not tell.
        const std::string& used = result.proxy.empty() ? proxy : result.proxy;
        trace->Proxy(used);
        trace->Dropped(dropped);
        trace->Sent(method, url, !used.empty(), result.sentHeaders.empty() ? headers : result.sentHeaders, hasBody,
                    hasBody ? req.body.size() : 0);
        trace->Answer(answer.Head(), answer.BodySize());
        trace->Timings(result.timings);
      }
      if (!answer.StopReason().empty()) return hopFail(urlText, answer.StopReason());
      if (result.failure == HopFailure::kTimedOut && ctx.deadline) return hopFail(urlText, timeoutReason(ctx));
      if (result.failure != HopFailure::kNone) {
        Attempt a = hopFail(urlText, result.reason);
        a.failure = result.failure;
        a.reason = result.reason;
        return a;
      }
      if (!isRedirect(result.status) || !answer.HasLocation() || answer.Location().empty()) {
        if (trace) trace->Flush();
        Attempt a{HttpResponse{result.status, answer.TakeBody()}, result.status};
        a.retryAfter = answer.RetryAfter();
        return a;
      }
      if (redirects == kMaxRedirects) return hopFail(urlText, "stopped after 10 redirects");
      Result<std::string> next = ResolveReference(url, answer.Location());
      if (!next) return hopFail(urlText, "invalid redirect location " + Quote(RedactUrl(answer.Location())));
      Result<Url> nextUrl = ParseUrl(*next);
      if (!nextUrl) return hopFail(urlText, "invalid redirect location " + Quote(RedactUrl(answer.Location())));
      if (nextUrl->scheme != "http" && nextUrl->scheme != "https") {
        return hopFail(*next, "unsupported protocol scheme " + Quote(nextUrl->scheme));
      }
      const bool hadBody = hasBody;
      if (result.status != 307 && result.status != 308) {
        // 301, 302 and 303 continue as a GET without body (a HEAD stays one).
        if (method != "HEAD") method = "GET";
        hasBody = false;
        policy.bodyDroppedBy = result.status;
      }
      if (trace) {
        trace->Redirect(result.status, *next, method, hadBody && !hasBody);
        trace->Flush();
      }
      url = std::move(nextUrl).value();
      urlText = std::move(next).value();
    }
  }

  // Which of the caller's headers a hop sends, and why it leaves the others
  // behind.
  struct Redirects {
    // Scheme, host and port of the first request: Authorization only goes
    // there.
    std::string initialOrigin;
    // The status of the redirect that turned the request into one without
    // body, 0 while it keeps its body: the headers that describe the body
    // stay behind with it.
    int bodyDroppedBy = 0;

    // The caller's headers as a hop to url sends them; with dropped, the
    // ones left out and the reasons. Framing is the transport's business: a
    // caller's Host, Content-Length or Transfer-Encoding never reaches the
    // wire.
    std::vector<HttpHeader> WireHeaders(const std::vector<HttpHeader>& headers, const Url& url,
                                        std::vector<DroppedHeader>* dropped) const {
      std::vector<HttpHeader> out;
      out.reserve(headers.size());
      for (const HttpHeader& h : headers) {
        if (std::string why = reasonToDrop(h.name, url); !why.empty()) {
          if (dropped) dropped->push_back(DroppedHeader{h.name, std::move(why)});
          continue;
        }
        out.push_back(h);
      }
      return out;
    }

   private:
    // Why the header is not sent to url, "" when it is.
    std::string reasonToDrop(std::string_view name, const Url& url) const {
      if (EqualFoldAscii(name, "Host")) return "the transport sets it from the URL";
      if (EqualFoldAscii(name, "Content-Length")) return "the transport sets it from the body";
      if (EqualFoldAscii(name, "Transfer-Encoding")) return "bodies are sent with a Content-Length";
      if (EqualFoldAscii(name, "Authorization")) {
        if (std::string here = origin(url); here != initialOrigin) {
          return "credentials only go to " + initialOrigin + ", not to " + here + " after a redirect";
        }
      }
      if (bodyDroppedBy != 0 && describesBody(name)) {
        return "it describes the body, which the " + std::to_string(bodyDroppedBy) + " redirect left behind";
      }
      return "";
    }
  };

  Env& env_;
  std::unique_ptr<HttpTransport> transport_;
  Writer* trace_;
};

}  // namespace

HttpClient& DefaultHttpClient() {
  // Never destroyed: the transport's connections live as long as the
  // process, and no destructor at exit touches the system's library.
  static HttpClient* client = NewHttpClient(DefaultEnv()).release();
  return *client;
}

std::unique_ptr<HttpClient> NewHttpClient(Env& env, Writer* trace) {
  return NewHttpClient(env, NewSystemTransport(env), trace);
}

std::unique_ptr<HttpClient> NewHttpClient(Env& env, std::unique_ptr<HttpTransport> transport, Writer* trace) {
  return std::make_unique<PortableClient>(env, std::move(transport), trace);
}

}  // namespace zelk::platform
