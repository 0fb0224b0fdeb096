// The transport on WinHTTP (Schannel and the system's certificate store;
// peer verification is WinHTTP's default and stays on): one request per
// hop, no redirect followed (the portable client of http.cpp follows them),
// exactly the headers it is given plus Host and Content-Length, the proxy
// the portable client chose or, when no proxy variable is set at all, the
// system's automatic proxy settings.
//
// A hop with a deadline runs on a thread of its own, which the caller waits
// for until the deadline: WinHTTP's own timeouts do not end every wait (a
// peer that accepts and never answers, under some WinHTTP builds), so the
// caller ends it, closes the hop's request handle (which cancels what
// WinHTTP is doing with it) and reports the time out; a thread still blocked
// is left behind, and hands nothing more to the caller.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "cli/internal/platform/env.h"
#include "cli/internal/platform/http_transport.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/win32.h"

namespace zelk::platform {

namespace {

constexpr DWORD kReadChunk = 256 * 1024;

// A WinHTTP handle closed on scope exit.
class Internet {
 public:
  explicit Internet(HINTERNET h = nullptr) : h_(h) {}
  ~Internet() {
    if (h_) ::WinHttpCloseHandle(h_);
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// %XX escapes resolved; anything else stays as written.
std::string unescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isLocalhostName(std::string_view host) { return host == "localhost" || host.ends_with(".localhost"); }

bool isLoopbackHost(std::string_view host) {
  return isLocalhostName(host) || host.starts_with("127.") || host == "::1";
}

// What the status callback learnt about a failed TLS handshake.
struct SecureFailure {
  DWORD flags = 0;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || !context || !info || infoLength < sizeof(DWORD)) return;
  reinterpret_cast<SecureFailure*>(context)->flags |= *static_cast<DWORD*>(info);
}

// Why the peer's certificate was refused, worded as on every system.
std::string certificateReason(DWORD flags, std::string_view hostname) {
  std::string why = "TLS certificate could not be verified: ";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return why + "certificate has expired";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    return why + "certificate does not match host " + Quote(hostname);
  }
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return why + "certificate signed by unknown authority";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return why + "certificate has been revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) return why + "certificate revocation could not be checked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return why + "certificate is not valid";
  return why + "the secure channel failed";
}

// The reason for a failed WinHTTP call, and how it failed.
std::string describe(DWORD e, const SecureFailure& secure, std::string_view hostname, std::string_view proxy,
                     bool answered, HopFailure* failure) {
  *failure = HopFailure::kOther;
  // Through a named proxy, the only connection WinHTTP makes is to it.
  const std::string proxyName = proxy.empty() ? std::string() : Quote(RedactUrl(proxy));
  switch (e) {
    case ERROR_WINHTTP_TIMEOUT:
      *failure = HopFailure::kTimedOut;
      return "request timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      *failure = HopFailure::kRefused;
      if (!proxy.empty()) return "cannot connect to proxy " + proxyName + ": connection refused";
      return "connection refused";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      *failure = HopFailure::kNameNotResolved;
      if (!proxy.empty()) return "cannot resolve proxy " + proxyName;
      return "cannot resolve host " + Quote(hostname);
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // The handshake itself failed before any certificate was looked at:
      // what a peer that answers a TLS greeting in plain HTTP causes.
      if (secure.flags == 0) return "protocol mismatch: the server does not speak TLS (a plain HTTP port?)";
      [[fallthrough]];
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: {
      DWORD flags = secure.flags;
      if (e == ERROR_WINHTTP_SECURE_INVALID_CA) flags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
      if (e == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID) flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
      if (e == ERROR_WINHTTP_SECURE_CERT_CN_INVALID) flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
      if (e == ERROR_WINHTTP_SECURE_INVALID_CERT) flags |= WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
      if (e == ERROR_WINHTTP_SECURE_CERT_REVOKED) flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED;
      if (e == ERROR_WINHTTP_SECURE_CERT_REV_FAILED) flags |= WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED;
      *failure = HopFailure::kCertificateNotTrusted;
      return certificateReason(flags, hostname);
    }
    case ERROR_WINHTTP_CONNECTION_ERROR:
      if (answered) return "unexpected end of answer body";
      // Before a byte of the answer: the request may be tried again where
      // that is safe (retry.h).
      *failure = HopFailure::kConnectionLost;
      return "server closed the connection without answering";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "malformed HTTP answer";
    // Socket errors WinHTTP may hand over as they are.
    case WSAECONNREFUSED:
      *failure = HopFailure::kRefused;
      if (!proxy.empty()) return "cannot connect to proxy " + proxyName + ": connection refused";
      return "connection refused";
    case WSAETIMEDOUT:
      *failure = HopFailure::kTimedOut;
      return "request timed out";
    case WSAECONNRESET:
    case WSAECONNABORTED:
      if (!answered) *failure = HopFailure::kConnectionLost;
      return "connection lost while reading the answer";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return std::string(kAnswerHeadTooLarge);
    default:
      return "WinHTTP error " + std::to_string(e);
  }
}

// "Name: value\r\n" lines of a raw head, as HttpHeaders (the first line, a
// request or status line, is skipped).
std::vector<HttpHeader> headerLines(std::string_view head) {
  std::vector<HttpHeader> out;
  bool first = true;
  while (!head.empty()) {
    size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    if (first) {
      first = false;
      continue;
    }
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    out.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
  }
  return out;
}

std::optional<std::string> rawHead(HINTERNET request, DWORD which) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  buf.resize(size / sizeof(wchar_t));
  return win32::Narrow(buf);
}

// Where a hop's answer goes, and who closes its request handle.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual bool HeadLine(std::string_view line) = 0;
  virtual bool Body(std::string_view bytes) = 0;
  virtual bool HeadDone() = 0;
  // Takes the hop's open request handle; false when the caller no longer
  // waits for the hop (the handle is closed then).
  virtual bool Hold(HINTERNET request) = 0;
  // Closes the request handle, unless the caller closed it already.
  virtual void Release(HINTERNET request) = 0;
};

// The hop's request handle, released through its gate on scope exit.
class HeldRequest {
 public:
  HeldRequest(Gate& gate, HINTERNET h) : gate_(gate), h_(h) {}
  ~HeldRequest() {
    if (h_) gate_.Release(h_);
  }
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void Drop() { h_ = nullptr; }

 private:
  Gate& gate_;
  HINTERNET h_;
};

// The caller's sink, on the caller's thread.
class DirectGate final : public Gate {
 public:
  explicit DirectGate(AnswerSink& sink) : sink_(sink) {}
  bool HeadLine(std::string_view line) override { return sink_.HeadLine(line); }
  bool Body(std::string_view bytes) override { return sink_.Body(bytes); }
  bool HeadDone() override { return sink_.HeadDone(); }
  bool Hold(HINTERNET) override { return true; }
  void Release(HINTERNET request) override { ::WinHttpCloseHandle(request); }

 private:
  AnswerSink& sink_;
};

// One request on the wire, its answer handed to gate. proxyVariables: some
// proxy variable is set, so a direct connection was decided on when
// req.proxy is empty.
HopResult hop(const HopRequest& req, Env& env, bool proxyVariables, Gate& gate) {
  HopResult result;
  const SteadyTime start = env.Monotonic();
  const bool deadline = req.timeLeft.has_value();
  const SteadyTime end = start + req.timeLeft.value_or(std::chrono::milliseconds(0));
  SecureFailure secure;
  const Url& url = *req.url;
  const std::string hostname = url.hostname();
  bool answered = false;
  auto failed = [&](DWORD e) {
    result.reason = describe(e, secure, hostname, req.proxy, answered, &result.failure);
    return std::move(result);
  };
  auto failWith = [&](HopFailure f, std::string reason) {
    result.failure = f;
    result.reason = std::move(reason);
    return std::move(result);
  };
  // The time the deadline leaves, in whole milliseconds (at least one);
  // 0 for no deadline, which WinHTTP reads as "wait as long as it takes".
  auto msLeft = [&]() -> int {
    if (!deadline) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - env.Monotonic()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, 0x7FFFFFFF));
  };
  auto expired = [&] { return deadline && env.Monotonic() >= end; };

  // The proxy: the one the portable client chose; none for a loopback
  // host or when the proxy variables decided on a direct connection;
  // otherwise the system's settings.
  std::wstring proxyName;
  std::string proxyUser, proxyPassword;
  DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY;
  if (!req.proxy.empty()) {
    Result<Url> p = ParseUrl(req.proxy);
    if (!p) return failWith(HopFailure::kOther, "invalid proxy " + Quote(RedactUrl(req.proxy)));
    if (p->scheme != "http") return failWith(HopFailure::kOther, "unsupported proxy scheme " + Quote(p->scheme));
    std::string hostPort = p->host;
    if (p->port().empty()) hostPort += ":80";
    proxyName = win32::Widen(hostPort);
    access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    if (!p->userinfo.empty()) {
      size_t colon = p->userinfo.find(':');
      proxyUser = unescape(p->userinfo.substr(0, colon));
      if (colon != std::string::npos) proxyPassword = unescape(p->userinfo.substr(colon + 1));
    }
    result.proxy = std::string(req.proxy);
  } else if (!isLoopbackHost(hostname) && !proxyVariables) {
    access = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
  }
  // No agent: a User-Agent header is the caller's to send.
  HINTERNET opened = ::WinHttpOpen(
      nullptr, access, access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME,
      WINHTTP_NO_PROXY_BYPASS, 0);
  if (!opened && access == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
    // Before Windows 8.1: the proxy configured for WinHTTP.
    opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  Internet session(opened);
  if (!session) return failed(::GetLastError());
  if (deadline) {
    const int ms = msLeft();
    ::WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  }

  // Names under .localhost reach the loopback address; the Host header
  // keeps the name.
  const std::string connectHost = isLocalhostName(hostname) ? "127.0.0.1" : hostname;
  const bool tls = url.scheme == "https";
  INTERNET_PORT port = tls ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!url.port().empty()) port = static_cast<INTERNET_PORT>(std::atoi(url.port().c_str()));
  Internet connection(::WinHttpConnect(session.get(), win32::Widen(connectHost).c_str(), port, 0));
  if (!connection) return failed(::GetLastError());

  const std::string target = RequestTarget(url);
  HeldRequest request(gate, ::WinHttpOpenRequest(connection.get(), win32::Widen(req.method).c_str(),
                                        win32::Widen(target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                                            (tls ? WINHTTP_FLAG_SECURE : 0)));
  if (!request) return failed(::GetLastError());
  if (!gate.Hold(request.get())) {
    request.Drop();
    return failWith(HopFailure::kTimedOut, "request timed out");
  }
  // Keep-alive off: the program sends one request per connection, and
  // WinHTTP would otherwise add a Connection header the caller never gave.
  DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION |
              WINHTTP_DISABLE_KEEP_ALIVE;
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
  // The answer's head is bounded by the portable client; WinHTTP's own
  // bound only stops a head far past it.
  DWORD maxHead = static_cast<DWORD>(2 * kMaxAnswerHead);
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &maxHead, sizeof maxHead);
  DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(&secure);
  ::WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx);
  ::WinHttpSetStatusCallback(request.get(), onStatus, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  if (!proxyUser.empty()) {
    ::WinHttpSetCredentials(request.get(), WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                            win32::Widen(proxyUser).c_str(), win32::Widen(proxyPassword).c_str(), nullptr);
  }

  // Host first, as written in the URL, then the caller's headers in
  // their order. A blank value goes out empty.
  // A replacement with an empty value would remove the header: blank
  // ones are added as they are.
  std::wstring host = L"Host: " + win32::Widen(url.host) + L"\r\n";
  if (!::WinHttpAddRequestHeaders(request.get(), host.c_str(), static_cast<DWORD>(host.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return failed(::GetLastError());
  }
  for (const HttpHeader& h : *req.headers) {
    std::string_view v = h.value;
    const bool blank = v.find_first_not_of(" \t") == std::string_view::npos;
    const std::wstring line = win32::Widen(h.name) + L": " + (blank ? std::wstring() : win32::Widen(v)) + L"\r\n";
    if (!::WinHttpAddRequestHeaders(request.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      return failed(::GetLastError());
    }
  }

  const bool sendLength = req.hasBody || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  const std::string_view body = req.hasBody ? req.body : std::string_view();
  if (sendLength && body.empty()) {
    // WinHTTP itself announces an empty body for POST and PUT only.
    static constexpr wchar_t kNoBody[] = L"Content-Length: 0\r\n";
    if (!::WinHttpAddRequestHeaders(request.get(), kNoBody, static_cast<DWORD>(std::size(kNoBody) - 1),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return failed(::GetLastError());
    }
  }
  if (expired()) return failWith(HopFailure::kTimedOut, "request timed out");
  if (!::WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()),
                            static_cast<DWORD>(body.size()), sendLength ? static_cast<DWORD>(body.size()) : 0,
                            0)) {
    return failed(::GetLastError());
  }
  if (auto sent = rawHead(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF | WINHTTP_QUERY_FLAG_REQUEST_HEADERS)) {
    result.sentHeaders = headerLines(*sent);
  }
  if (deadline) {
    int ms = msLeft();
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof ms);
  }
  if (!::WinHttpReceiveResponse(request.get(), nullptr)) return failed(::GetLastError());
  answered = true;
  result.timings.firstByte = std::chrono::duration_cast<std::chrono::microseconds>(env.Monotonic() - start);

  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed(::GetLastError());
  }
  result.status = static_cast<int>(status);
  std::optional<std::string> head = rawHead(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF);
  if (!head) return failWith(HopFailure::kOther, "malformed HTTP answer");
  // The announced body length; -1 for none.
  long long announced = -1;
  bool chunked = false;
  for (std::string_view rest = *head; !rest.empty();) {
    size_t end = rest.find("\r\n");
    std::string_view line = end == std::string_view::npos ? rest : rest.substr(0, end + 2);
    rest.remove_prefix(line.size());
    if (!gate.HeadLine(line)) return result;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualFoldAscii(line.substr(0, colon), "Content-Length")) {
      announced = std::min<unsigned long long>(std::strtoull(std::string(line.substr(colon + 1)).c_str(), nullptr, 10),
                                               LLONG_MAX);
    }
    if (colon != std::string_view::npos && EqualFoldAscii(line.substr(0, colon), "Transfer-Encoding")) chunked = true;
  }
  // A transfer coding frames the body; a length beside it means nothing.
  if (chunked) announced = -1;
  if (!gate.HeadDone() && !gate.HeadLine("\r\n")) return result;

  // The body, each read within the time the deadline leaves.
  std::string buf(kReadChunk, '\0');
  unsigned long long received = 0;
  for (;;) {
    if (expired()) return failWith(HopFailure::kTimedOut, "request timed out");
    if (deadline) {
      int ms = msLeft();
      ::WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms);
    }
    DWORD want = kReadChunk;
    // An answer ends where its length says, whatever follows on the wire.
    if (announced >= 0) {
      want = static_cast<DWORD>(std::min<unsigned long long>(want, static_cast<unsigned long long>(announced) - received));
    }
    if (want == 0) break;
    DWORD got = 0;
    if (!::WinHttpReadData(request.get(), buf.data(), want, &got)) return failed(::GetLastError());
    if (got == 0) break;
    received += got;
    if (!gate.Body(std::string_view(buf.data(), got))) return result;
  }
  // WinHTTP ends a body cut short by a closed connection as if it were
  // whole; the announced length tells.
  if (announced >= 0 && received < static_cast<unsigned long long>(announced) && req.method != "HEAD" && status != 204 && status != 304) {
    return failWith(HopFailure::kOther, "unexpected end of answer body");
  }
  result.timings.total = std::chrono::duration_cast<std::chrono::microseconds>(env.Monotonic() - start);
  return result;
}

// A hop run on a thread of its own, with copies of everything it reads:
// the caller may stop waiting for it and return while it still runs.
class Worker final : public Gate {
 public:
  Worker(const HopRequest& req, AnswerSink& sink, Env& env, bool proxyVariables)
      : method_(req.method),
        url_(*req.url),
        headers_(*req.headers),
        body_(req.body),
        proxy_(req.proxy),
        sink_(&sink),
        env_(env),
        proxyVariables_(proxyVariables) {
    req_.method = method_;
    req_.url = &url_;
    req_.headers = &headers_;
    req_.hasBody = req.hasBody;
    req_.body = body_;
    req_.proxy = proxy_;
    req_.timeLeft = req.timeLeft;
    ::InitializeCriticalSection(&lock_);
    done_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Worker() override {
    if (done_) ::CloseHandle(done_);
    ::DeleteCriticalSection(&lock_);
  }

  // Runs the hop and waits for it until the deadline.
  static HopResult Run(const HopRequest& req, AnswerSink& sink, Env& env, bool proxyVariables) {
    auto* w = new Worker(req, sink, env, proxyVariables);
    HANDLE thread = w->done_ ? ::CreateThread(nullptr, 0, &Worker::main, w, 0, nullptr) : nullptr;
    if (!thread) {
      delete w;
      DirectGate gate(sink);
      return hop(req, env, proxyVariables, gate);
    }
    const long long ms = std::clamp<long long>(req.timeLeft->count(), 0, 0x7FFFFFFE);
    ::WaitForSingleObject(w->done_, static_cast<DWORD>(ms));
    HopResult result;
    bool finished = false;
    ::EnterCriticalSection(&w->lock_);
    if (w->finished_) {
      finished = true;
      result = std::move(w->result_);
    } else {
      w->abandoned_ = true;
      w->sink_ = nullptr;
      if (w->request_) ::WinHttpCloseHandle(w->request_);
      w->request_ = nullptr;
      result.failure = HopFailure::kTimedOut;
      result.reason = "request timed out";
    }
    ::LeaveCriticalSection(&w->lock_);
    w->unref();
    // A finished hop's thread is waited for until it has ended: a process
    // that exits while one of its threads is still ending can lose its exit
    // status under Wine (the thread's end is forced, and the whole process
    // with it).
    // An abandoned one gets a moment to end once its handle is closed.
    ::WaitForSingleObject(thread, finished ? INFINITE : 200);
    ::CloseHandle(thread);
    return result;
  }

  bool HeadLine(std::string_view line) override {
    return withSink([&](AnswerSink& s) { return s.HeadLine(line); });
  }
  bool Body(std::string_view bytes) override {
    return withSink([&](AnswerSink& s) { return s.Body(bytes); });
  }
  bool HeadDone() override {
    return withSink([&](AnswerSink& s) { return s.HeadDone(); });
  }
  bool Hold(HINTERNET request) override {
    ::EnterCriticalSection(&lock_);
    const bool held = !abandoned_;
    if (held) {
      request_ = request;
    } else {
      ::WinHttpCloseHandle(request);
    }
    ::LeaveCriticalSection(&lock_);
    return held;
  }
  void Release(HINTERNET request) override {
    ::EnterCriticalSection(&lock_);
    if (request_ == request) {
      ::WinHttpCloseHandle(request);
      request_ = nullptr;
    }
    ::LeaveCriticalSection(&lock_);
  }

 private:
  static DWORD WINAPI main(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    HopResult r;
    try {
      r = hop(w->req_, w->env_, w->proxyVariables_, *w);
    } catch (...) {
      r = HopResult{};
      r.failure = HopFailure::kOther;
      r.reason = "out of memory";
    }
    ::EnterCriticalSection(&w->lock_);
    w->result_ = std::move(r);
    w->finished_ = true;
    ::LeaveCriticalSection(&w->lock_);
    ::SetEvent(w->done_);
    w->unref();
    return 0;
  }

  // The sink's answer; false, without calling it, once the caller left.
  template <class F>
  bool withSink(F f) {
    ::EnterCriticalSection(&lock_);
    const bool ok = sink_ && f(*sink_);
    ::LeaveCriticalSection(&lock_);
    return ok;
  }

  void unref() {
    if (::InterlockedDecrement(&refs_) == 0) delete this;
  }

  std::string method_;
  Url url_;
  std::vector<HttpHeader> headers_;
  std::string body_;
  std::string proxy_;
  HopRequest req_;
  AnswerSink* sink_;  // null once the caller stopped waiting
  Env& env_;          // the program's, which lives as long as the process
  bool proxyVariables_;
  CRITICAL_SECTION lock_;
  HANDLE done_ = nullptr;
  LONG refs_ = 2;  // the caller's and the thread's
  bool finished_ = false;
  bool abandoned_ = false;
  HINTERNET request_ = nullptr;  // the hop's request handle while it is open
  HopResult result_;
};

class WinHttpTransport final : public HttpTransport {
 public:
  explicit WinHttpTransport(Env& env) : env_(env) {}

  HopResult RoundTrip(const HopRequest& req, AnswerSink& sink) override {
    if (req.timeLeft) return Worker::Run(req, sink, env_, proxyVariablesSet());
    DirectGate gate(sink);
    return hop(req, env_, proxyVariablesSet(), gate);
  }

 private:
  bool proxyVariablesSet() const {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
      if (!env_.Value(name).empty()) return true;
    }
    return false;
  }

  Env& env_;
};

}  // namespace

std::unique_ptr<HttpTransport> NewSystemTransport(Env& env) { return std::make_unique<WinHttpTransport>(env); }

}  // namespace zelk::platform
