// The HTTP client on Windows, over WinHTTP (Schannel and the system's
// certificate store; peer verification is WinHTTP's default and stays on).
//
// This is the first, minimal transport: one request, one answer, no
// redirects followed, the system's proxy settings. The redirect policy,
// proxy selection from HTTPS_PROXY / HTTP_PROXY / NO_PROXY and the header
// checks that the Linux client applies are to be shared with it, above a
// one-hop transport, rather than copied here.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>

#include "cli/internal/platform/http.h"
#include "cli/internal/platform/text.h"
#include "cli/internal/platform/win32.h"

namespace zelk::platform {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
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

namespace {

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

// "Get" for GET: the method as it opens a transport error.
std::string opName(std::string_view method) {
  std::string out(method.substr(0, 1));
  for (char c : method.substr(1)) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  return out;
}

std::string reasonOf(DWORD e) {
  switch (e) {
    case ERROR_WINHTTP_TIMEOUT:
      return "request timed out";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connection refused";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "no such host";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "certificate not trusted or secure channel failed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "malformed HTTP response";
    default:
      return "WinHTTP error " + std::to_string(e);
  }
}

bool hasCtl(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

class WinHttpClient : public HttpClient {
 public:
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
    auto fail = [&](const std::string& reason) -> Error {
      return Error{opName(req.method) + " " + Quote(RedactUrl(req.url)) + ": " + reason};
    };
    Result<Url> url = ParseUrl(req.url);
    if (!url) return fail(url.error().message);
    if (url->scheme != "http" && url->scheme != "https") {
      return fail("unsupported protocol scheme " + Quote(url->scheme));
    }
    for (const HttpHeader& h : req.headers) {
      if (hasCtl(h.name) || hasCtl(h.value)) return fail("invalid header field for " + Quote(h.name));
    }

    // Names under .localhost reach the loopback address.
    std::string hostname = url->hostname();
    if (hostname == "localhost" || (hostname.size() > 10 && hostname.ends_with(".localhost"))) hostname = "127.0.0.1";
    const bool tls = url->scheme == "https";
    INTERNET_PORT port = tls ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    if (!url->port().empty()) port = static_cast<INTERNET_PORT>(std::stoi(url->port()));

    Internet session(::WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return fail(reasonOf(::GetLastError()));
    if (ctx.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("request timed out");
      const int ms = static_cast<int>(std::min<long long>(left.count(), 0x7FFFFFFF));
      ::WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
    }
    Internet connection(::WinHttpConnect(session.get(), win32::Widen(hostname).c_str(), port, 0));
    if (!connection) return fail(reasonOf(::GetLastError()));

    std::string target = url->rawPath.empty() ? "/" : url->rawPath;
    if (!url->rawQuery.empty()) target += "?" + url->rawQuery;
    Internet request(::WinHttpOpenRequest(connection.get(), win32::Widen(req.method).c_str(),
                                          win32::Widen(target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          WINHTTP_FLAG_ESCAPE_DISABLE | (tls ? WINHTTP_FLAG_SECURE : 0)));
    if (!request) return fail(reasonOf(::GetLastError()));
    DWORD off = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);

    std::wstring headers;
    for (const HttpHeader& h : req.headers) {
      if (equalFold(h.name, "Host") || equalFold(h.name, "Content-Length") || equalFold(h.name, "Transfer-Encoding")) {
        continue;
      }
      headers += win32::Widen(h.name + ": " + h.value) + L"\r\n";
    }
    const bool sendBody = req.has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    const std::string_view body = req.has_body ? std::string_view(req.body) : std::string_view();
    if (!::WinHttpSendRequest(request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                              headers.empty() ? 0 : static_cast<DWORD>(-1),
                              sendBody && !body.empty() ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA,
                              static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
        !::WinHttpReceiveResponse(request.get(), nullptr)) {
      return fail(reasonOf(::GetLastError()));
    }

    HttpResponse out;
    DWORD status = 0, size = sizeof status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return fail(reasonOf(::GetLastError()));
    }
    out.status = static_cast<int>(status);
    for (;;) {
      DWORD avail = 0;
      if (!::WinHttpQueryDataAvailable(request.get(), &avail)) return fail(reasonOf(::GetLastError()));
      if (avail == 0) break;
      const size_t at = out.body.size();
      out.body.resize(at + avail);
      DWORD got = 0;
      if (!::WinHttpReadData(request.get(), out.body.data() + at, avail, &got)) return fail(reasonOf(::GetLastError()));
      out.body.resize(at + got);
      if (got == 0) break;
    }
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      return fail("redirects are not followed by this build");
    }
    return out;
  }
};

}  // namespace

HttpClient& DefaultHttpClient() {
  static WinHttpClient client;
  return client;
}

}  // namespace zelk::platform
