// The transport on libcurl (OpenSSL build): one request per hop, with
// exactly the headers it is given plus Host and Content-Length, peer and
// host verification always on, the proxy it is told and no other, and no
// redirect followed. libcurl is opened with the first hop.
#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "cli/internal/platform/dynlib.h"
#include "cli/internal/platform/error.h"
#include "cli/internal/platform/env.h"
#include "cli/internal/platform/http_transport.h"
#include "cli/internal/platform/text.h"

namespace zelk::platform {

namespace {

constexpr const char* kLibcurl = "libcurl.so.4";
constexpr long kReadBufferSize = 256 * 1024;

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

// libcurl's own bounds on an answer's head lie below the program's
// (kMaxAnswerHead); its refusal is named as its own.
constexpr std::string_view kAnswerHeadTooLargeForLibcurl =
    "answer headers too large for libcurl (at most 100 KiB a line and 300 KiB in all)";

std::string verifyReason(long result, const Url& url, const char* errbuf) {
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
      return "certificate does not match host " + Quote(url.hostname());
    default:
      break;
  }
  // libcurl checks the name itself once the chain verified.
  if (std::strstr(errbuf, "target host name") != nullptr) {
    return "certificate does not match host " + Quote(url.hostname());
  }
  std::string text = errbuf;
  const std::string prefix = "SSL certificate problem: ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text.empty() ? "verification failed" : text;
}

std::string connectReason(long osErrno, int socketErrno) {
  if (socketErrno != 0) return ErrnoText(socketErrno);
  if (osErrno != 0) return ErrnoText(static_cast<int>(osErrno));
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

// Reads a length of time the handle reports; nullopt when libcurl cannot say.
template <CURLINFO Info>
std::optional<std::chrono::microseconds> getTime(const CurlApi& c, CURL* h) {
  static_assert((Info & CURLINFO_TYPEMASK) == CURLINFO_OFF_T, "libcurl reports something else than a curl_off_t here");
  curl_off_t us = 0;
  if (c.getinfo(h, Info, &us) != CURLE_OK || us <= 0) return std::nullopt;
  return std::chrono::microseconds(us);
}

// Called from libcurl's C code; the sink never throws. A short count makes
// libcurl stop the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  return static_cast<AnswerSink*>(user)->Body(std::string_view(data, size * n)) ? size * n : 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  return static_cast<AnswerSink*>(user)->HeadLine(std::string_view(data, size * n)) ? size * n : 0;
}

HopResult failed(HopFailure failure, std::string reason) {
  HopResult r;
  r.failure = failure;
  r.reason = std::move(reason);
  return r;
}

class CurlTransport : public HttpTransport {
 public:
  explicit CurlTransport(Env& env) : env_(env) {}
  ~CurlTransport() override {
    if (shared_) curl().api.cleanup(shared_);
  }

  HopResult RoundTrip(const HopRequest& req, AnswerSink& sink) override {
    const LoadedCurl& lib = curl();
    if (!lib.error.empty()) return failed(HopFailure::kOther, lib.error);

    // The transport keeps one handle (and with it the open connections); a
    // second thread sending at the same time gets a handle of its own.
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    CURL* handle = nullptr;
    if (lock.owns_lock()) {
      if (!shared_) shared_ = lib.api.init();
      handle = shared_;
    } else {
      handle = lib.api.init();
    }
    if (!handle) return failed(HopFailure::kOther, std::string("cannot initialise ") + kLibcurl);
    struct Release {
      const CurlApi& api;
      CURL* handle;
      bool own;
      ~Release() {
        if (own) api.cleanup(handle);
      }
    } release{lib.api, handle, !lock.owns_lock()};
    return perform(lib.api, handle, req, sink);
  }

 private:
  HopResult perform(const CurlApi& c, CURL* h, const HopRequest& req, AnswerSink& sink) const {
    HopResult result;
    result.proxy = std::string(req.proxy);
    c.reset(h);
    char errbuf[CURL_ERROR_SIZE] = {};
    const Url& u = *req.url;
    // No user-info (credentials in a URL are never sent), no fragment.
    const std::string url = u.scheme + "://" + u.host + RequestTarget(u);
    const std::string caFile = env_.Value("SSL_CERT_FILE");
    const std::string caDir = env_.Value("SSL_CERT_DIR");

    SlistGuard headers(c);
    result.sentHeaders.push_back(HttpHeader{"Host", u.host});
    bool ok = headers.Append("Host: " + u.host);
    bool callerSet[4] = {};  // Accept, Expect, Content-Type, User-Agent
    static constexpr const char* kLibraryHeaders[4] = {"Accept", "Expect", "Content-Type", "User-Agent"};
    for (const HttpHeader& hd : *req.headers) {
      for (int i = 0; i < 4; ++i) {
        if (EqualFoldAscii(hd.name, kLibraryHeaders[i])) callerSet[i] = true;
      }
      // libcurl reads "Name:" followed by nothing but blanks as "remove this
      // header"; "Name;" is its spelling of a header with an empty value. A
      // value of blanks goes out that way (blanks around a header's value
      // are not part of it).
      const bool blank = hd.value.find_first_not_of(" \t\v\f") == std::string::npos;
      ok = ok && headers.Append(blank ? hd.name + ";" : hd.name + ": " + hd.value);
      result.sentHeaders.push_back(HttpHeader{hd.name, blank ? std::string() : hd.value});
    }
    for (int i = 0; i < 4; ++i) {
      // "Name:" removes a header libcurl would otherwise add.
      if (!callerSet[i]) ok = ok && headers.Append(std::string(kLibraryHeaders[i]) + ":");
    }
    // The headers for a proxy: none but what the proxy protocol needs
    // (libcurl would add the legacy "Proxy-Connection").
    SlistGuard proxyHeaders(c);
    ok = ok && proxyHeaders.Append("Proxy-Connection:");
    if (!ok) return failed(HopFailure::kOther, "out of memory");

    const std::string proxy(req.proxy);
    int socketErrno = 0;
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
    ZELK_SETOPT(o, CURLOPT_WRITEDATA, &sink);
    ZELK_SETOPT(o, CURLOPT_HEADERFUNCTION, &onHeader);
    ZELK_SETOPT(o, CURLOPT_HEADERDATA, &sink);
    ZELK_SETOPT(o, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    ZELK_SETOPT(o, CURLOPT_OPENSOCKETDATA, &socketErrno);
    ZELK_SETOPT(o, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeLeft ? req.timeLeft->count() : 0));
    // Reads of up to 256 KiB: a large answer arrives in a sixteenth of the
    // calls libcurl's default of 16 KiB takes.
    ZELK_SETOPT(o, CURLOPT_BUFFERSIZE, kReadBufferSize);

    const std::string m(req.method);
    if (m == "HEAD") {
      ZELK_SETOPT(o, CURLOPT_NOBODY, 1L);  // never with a body
    } else if (req.hasBody || m == "POST" || m == "PUT" || m == "PATCH") {
      // A fixed-length body; "Content-Length: 0" when there is none.
      const size_t length = req.hasBody ? req.body.size() : 0;
      ZELK_SETOPT(o, CURLOPT_POST, 1L);
      ZELK_SETOPT(o, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      ZELK_SETOPT(o, CURLOPT_POSTFIELDS, req.hasBody ? req.body.data() : "");
      if (m != "POST") ZELK_SETOPT(o, CURLOPT_CUSTOMREQUEST, m.c_str());
      result.sentHeaders.push_back(HttpHeader{"Content-Length", std::to_string(length)});
    } else {
      ZELK_SETOPT(o, CURLOPT_HTTPGET, 1L);
      if (m != "GET") ZELK_SETOPT(o, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    if (!o.failure().empty()) {
      result.failure = HopFailure::kOther;
      result.reason = o.failure();
    } else {
      CURLcode rc = c.perform(h);
      long status = 0;
      if (rc != CURLE_OK) {
        result.failure = HopFailure::kOther;
        result.reason =
            describe(c, h, rc, u, proxy, socketErrno, sink.HeadDone(), sink.Received(), errbuf, &result.failure);
      } else if (getLong<CURLINFO_RESPONSE_CODE>(c, h, &status)) {
        result.status = static_cast<int>(status);
      } else {
        result.failure = HopFailure::kOther;
        result.reason = std::string(kLibcurl) + " cannot tell the answer's status";
      }
      HopTimings& t = result.timings;
      t.nameResolved = getTime<CURLINFO_NAMELOOKUP_TIME_T>(c, h);
      t.connected = getTime<CURLINFO_CONNECT_TIME_T>(c, h);
      t.tlsDone = getTime<CURLINFO_APPCONNECT_TIME_T>(c, h);
      t.firstByte = getTime<CURLINFO_STARTTRANSFER_TIME_T>(c, h);
      t.total = getTime<CURLINFO_TOTAL_TIME_T>(c, h);
    }
    // Drop the handle's pointers to this call's buffers and lists; the open
    // connections stay for the next request.
    c.reset(h);
    return result;
  }

  // Why the hop failed; *failure is set where the class is known.
  static std::string describe(const CurlApi& c, CURL* h, CURLcode rc, const Url& url, const std::string& proxy,
                            int socketErrno, bool headDone, bool received, const char* errbuf,
                            HopFailure* failure) {
    // A connection that ended before a byte of the answer came: the
    // request may be tried again where that is safe (retry.h).
    auto lost = [&](std::string reason) {
      if (!received) *failure = HopFailure::kConnectionLost;
      return reason;
    };
    long osErrno = 0, verify = 0, connectCode = 0;
    getLong<CURLINFO_OS_ERRNO>(c, h, &osErrno);
    getLong<CURLINFO_HTTP_CONNECTCODE>(c, h, &connectCode);
    std::string proxyName = Quote(RedactUrl(proxy));
    // libcurl keeps bounds of its own on an answer's head, below the
    // program's (kMaxAnswerHead): a header line of 100 KiB, which ends the
    // transfer as "out of memory" (8.6 and later: "too large"), and, from
    // 8.3 on (and in distributions' fixed 7.x), 300 KiB in all, a receive
    // error that says so in the error buffer.
    if (!headDone && (rc == CURLE_OUT_OF_MEMORY || static_cast<int>(rc) == kCurleTooLarge ||
                      (rc == CURLE_RECV_ERROR && std::strstr(errbuf, "Too large response headers") != nullptr))) {
      return std::string(kAnswerHeadTooLargeForLibcurl);
    }
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        *failure = HopFailure::kTimedOut;
        return "connection timed out";
      case CURLE_COULDNT_RESOLVE_HOST:
        *failure = HopFailure::kNameNotResolved;
        return "cannot resolve host " + Quote(url.hostname());
      case CURLE_COULDNT_RESOLVE_PROXY:
        *failure = HopFailure::kNameNotResolved;
        return "cannot resolve proxy " + proxyName;
      case CURLE_COULDNT_CONNECT:
        *failure = HopFailure::kRefused;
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
          *failure = HopFailure::kCertificateNotTrusted;
          return "TLS certificate could not be verified: " + verifyReason(verify, url, errbuf);
        }
        return std::string("TLS handshake failed") + (*errbuf ? std::string(": ") + errbuf : "");
      case CURLE_SSL_CACERT_BADFILE:
        return std::string("cannot read the trusted CA certificates") + (*errbuf ? std::string(": ") + errbuf : "");
      case CURLE_PARTIAL_FILE:
        return "unexpected end of answer body";
      case CURLE_GOT_NOTHING:
        return lost("server closed the connection without answering");
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked before: an HTTP/0.9 answer
        return "malformed HTTP answer";
      case CURLE_SEND_ERROR:
        return lost("connection lost while sending the request");
      case CURLE_RECV_ERROR:
        if (connectCode != 0 && connectCode != 200) {
          return "proxy " + proxyName + " refused the tunnel: HTTP " + std::to_string(connectCode);
        }
        return lost("connection lost while reading the answer");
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

  Env& env_;
  std::mutex mu_;
  CURL* shared_ = nullptr;
};

}  // namespace

std::unique_ptr<HttpTransport> NewSystemTransport(Env& env) { return std::make_unique<CurlTransport>(env); }

}  // namespace zelk::platform
