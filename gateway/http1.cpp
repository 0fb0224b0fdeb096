/*
 * Reads HTTP/1.1 requests from bytes fed in pieces, and builds the heads of answers. Feed passes
 * bytes by stage: in the head, sectionLine and takeLine gather each line into line_,
 * takeRequestLine or takeField checks it, and the blank line runs judgeHead, which sets the body's
 * framing and stops at kHeadDone. Once the caller has called ReadBody, feedBody fills
 * request_.body through appendBody, either up to a declared length or through the chunk states
 * with takeChunkLine. Each refusal goes through fail, which stores fault and reason and moves to
 * kFailed, where Feed takes no more bytes. AnswerHead and AnswerHasBody work only from an Answer
 * and share no state with the reader.
 */
#include "gateway/http1.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace zelk::gateway {

namespace {

// The token characters: ASCII letters, digits and fifteen punctuation marks; any other byte,
// including every byte at 0x80 or above, is refused.
bool isTchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// A token needs at least one character, so an empty method or header name is refused wherever this
// is used.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTchar(static_cast<unsigned char>(c)); });
}

// Only space and horizontal tab count as optional whitespace; CR and LF are never trimmed.
bool isOws(char c) { return c == ' ' || c == '\t'; }

// Trims both ends of the view without copying; an all-whitespace value such as " \t " becomes
// empty.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

// The elements of a comma-separated list (RFC 9110 5.6.1), empty ones left out.
std::vector<std::string_view> listElements(std::string_view value) {
  // Splits at every comma, trims each piece and drops empty ones: "chunked, , gzip" yields chunked
  // and gzip, and an empty or all-comma value yields no elements at all.
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = value.find(',');
    std::string_view element = trimOws(value.substr(0, comma));
    if (!element.empty()) out.push_back(element);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

// "16 MiB", "8 KiB", or "N bytes" for a limit that is no whole number of either.
std::string sizeText(size_t n) {
  // MiB is preferred when n is a whole multiple of 1,048,576: 16,777,216 gives "16 MiB", 1024
  // gives "1 KiB", 1000 gives "1000 bytes", and 0 falls through to "0 bytes".
  if (n >= 1024 * 1024 && n % (1024 * 1024) == 0) return std::to_string(n / (1024 * 1024)) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n / 1024) + " KiB";
  return std::to_string(n) + " bytes";
}

// Enough characters for a name, an IPv4 address, a bracketed IPv6 address and a port; a space or
// any byte outside ASCII is refused. Only the character set is checked, not the shape of the
// value.
bool hostCharacter(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

// bytes up to one past `room` bytes after used: a line is looked at no
// further than where a total limit is passed, so that whichever limit a
// client passes first is the one refused, however the bytes arrive.
std::string_view upTo(std::string_view bytes, size_t used, size_t room) {
  // Keeps everything up to used and at most room + 1 bytes beyond it. Example: 10 bytes, used 4,
  // room 3 gives the first 4 + min(6, 4) = 8 bytes; the one byte past the room is what lets the
  // caller see the limit passed.
  return bytes.substr(0, used + std::min(bytes.size() - used, room + 1));
}

}  // namespace

// An exact, case-sensitive match, so "get" is an unknown method and is refused with 501, not 400.
bool KnownMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "OPTIONS";
}

// The limits are copied into the reader, so the caller's MessageLimits need not outlive it.
RequestReader::RequestReader(const MessageLimits& limits) : limits_(limits) {}

// A line of the head or of the chunked framing, collected in `line` up to its
// LF. used advances over what was taken.
RequestReader::Line RequestReader::takeLine(std::string& line, std::string_view bytes, size_t& used, size_t limit) {
  // Without an LF every remaining byte is a fragment of the line, appended so a later call
  // continues it in the same buffer. The length check before appending refuses an over-long
  // fragment without storing it or moving used; callers clear or give up line after kWhole or
  // kTooLong, so it holds at most limit + 1 bytes here and the bound stays positive. Example:
  // limit 8 with 3 bytes held admits 7 more.
  size_t nl = bytes.find('\n', used);
  size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
  // A line holds at most limit bytes, CR and LF.
  if (end - used > limit + 2 - line.size()) return Line::kTooLong;
  line.append(bytes.substr(used, end - used));
  used = end;
  if (nl != std::string_view::npos) {
    // The content leaves out the LF and a CR just before it: with limit 8, "12345678\r\n" is
    // whole, while "123456789\n" counts 9 and is too long. A bare-LF line still comes back kWhole,
    // and the callers refuse it.
    size_t content = line.size() - 1 - (line.size() >= 2 && line[line.size() - 2] == '\r' ? 1 : 0);
    return content > limit ? Line::kTooLong : Line::kWhole;
  }
  // A partial line may hold limit + 1 bytes only when the extra byte is a CR still waiting for its
  // LF: with limit 0, a lone "\r" waits, while a lone "x" is too long at once.
  bool waitingForLf = line.size() == limit + 1 && line.back() == '\r';
  return line.size() > limit && !waitingForLf ? Line::kTooLong : Line::kPartial;
}

// Returns false so that validators can end with return fail(...); the first refusal is final,
// because Feed takes no bytes in kFailed.
bool RequestReader::fail(Fault f, std::string message) {
  stage_ = Stage::kFailed;
  fault_ = f;
  reason_ = std::move(message);
  return false;
}

// The same as fail, for paths that must return a byte count; used is what was consumed up to the
// refusal.
size_t RequestReader::failed(Fault f, std::string message, size_t used) {
  fail(f, std::move(message));
  return used;
}

// The next line of a field section (the head, or a chunked body's trailer)
// into line_, counted in sectionBytes against the limit of a head: kWhole
// when line_ holds it with its CRLF, kPartial when more bytes are needed,
// kTooLong when the request was refused (a line or the section too long, or
// a line ending without CR).
RequestReader::Line RequestReader::sectionLine(std::string_view bytes, size_t& used, size_t& sectionBytes,
                                               std::string_view section, size_t lineLimit, Fault lineFault,
                                               std::string_view line) {
  // before lets the section be charged only for the bytes this call appends, since line_ may
  // already hold a fragment that an earlier call counted.
  size_t before = line_.size();
  // takeLine sees at most room + 1 bytes of the section, so when the section is refused below its
  // total is over the head limit by one byte at most.
  Line got = takeLine(line_, upTo(bytes, used, limits_.head - sectionBytes), used, lineLimit);
  if (got == Line::kTooLong) {
    // Reported with the caller's fault, which is kUriTooLong for the request line and
    // kHeadersTooLarge for a field or trailer line.
    fail(lineFault, std::string(line) + " is longer than " + sizeText(lineLimit));
    return Line::kTooLong;
  }
  sectionBytes += line_.size() - before;
  if (sectionBytes > limits_.head) {
    fail(Fault::kHeadersTooLarge, std::string(section) + " is larger than " + sizeText(limits_.head));
    return Line::kTooLong;
  }
  // Refusing a whole line without CRLF here lets every caller strip exactly two bytes from line_
  // afterwards.
  if (got == Line::kWhole && (line_.size() < 2 || line_[line_.size() - 2] != '\r')) {
    fail(Fault::kBadRequest, std::string(line) + " ends in LF without CR");
    return Line::kTooLong;
  }
  return got;
}

// kHeadDone, kDone and kFailed take no bytes, so the caller must act first (call ReadBody, take
// the request, or answer the refusal).
size_t RequestReader::Feed(std::string_view bytes) {
  switch (stage_) {
    case Stage::kHead:
      return feedHead(bytes);
    case Stage::kBody:
      return feedBody(bytes);
    default:
      return 0;
  }
}

size_t RequestReader::feedHead(std::string_view bytes) {
  size_t used = 0;
  // The loop ends as soon as the stage leaves kHead, so bytes after the blank line that closes the
  // head are left for the body stage.
  while (used < bytes.size() && stage_ == Stage::kHead) {
    Line got = sawRequestLine_
                   ? sectionLine(bytes, used, headBytes_, "the request head", limits_.fieldLine,
                                 Fault::kHeadersTooLarge, "a header line")
                   : sectionLine(bytes, used, headBytes_, "the request head", limits_.requestLine, Fault::kUriTooLong,
                                 "the request line");
    // Set by the first fragment holding anything but CR or LF, even a partial one or one about to
    // be refused; blank lines before the request line leave it false.
    if (!started_ && line_.find_first_not_of("\r\n") != std::string::npos) started_ = true;
    if (got != Line::kWhole) return used;
    // sectionLine guarantees a CRLF at the end of a whole line, so dropping two bytes leaves the
    // line's content.
    std::string_view content(line_.data(), line_.size() - 2);
    if (!sawRequestLine_) {
      // Blank lines before the request line are passed over (RFC 9112 2.2).
      if (!content.empty() && !takeRequestLine(content)) return used;
    } else if (content.empty()) {
      // Runs only at the blank line, once every field is stored, so the head's rules see all
      // headers together; on a refusal the stage is already kFailed.
      if (!judgeHead()) return used;
      stage_ = Stage::kHeadDone;
    } else {
      // Counted before the line is parsed: with the default limit of 100, the 101st field line is
      // refused even if it is well formed.
      if (++fieldCount_ > limits_.fields) {
        return failed(Fault::kHeadersTooLarge,
                    "the request has more than " + std::to_string(limits_.fields) + " header fields", used);
      }
      if (!takeField(content)) return used;
    }
    line_.clear();
  }
  return used;
}

// Exactly two single spaces must split the line: "GET / HTTP/1.1" passes, while "GET /" (one
// space) and "GET  / HTTP/1.1" (a third space) are refused.
bool RequestReader::takeRequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail(Fault::kBadRequest, "the request line is not METHOD TARGET HTTP/1.1");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return fail(Fault::kBadRequest, "the request line is not METHOD TARGET HTTP/1.1");
  // Method and target are stored before the method, version and target checks, so a refusal from
  // here on can still report them through method() and target().
  request_.method = method;
  request_.target = target;
  sawRequestLine_ = true;
  // The method is judged before the version and the target, so "CONNECT h:443 HTTP/1.1" gets 501
  // even though h:443 is no accepted target.
  if (!KnownMethod(method)) {
    return fail(Fault::kNotImplemented,
                "the method " + std::string(method) +
                    " is not one the gateway serves (GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS)");
  }
  // Eight bytes: HTTP/, a digit, a dot and a digit. Only major 1 passes, and any minor digit is
  // stored, so HTTP/1.9 is treated like 1.1 wherever minorVersion_ >= 1 is tested.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return fail(Fault::kBadRequest, "the request line is not METHOD TARGET HTTP/1.1");
  }
  if (version[5] != '1') return fail(Fault::kBadRequest, "the gateway speaks HTTP/1.1 (and 1.0) only");
  minorVersion_ = version[7] - '0';

  // Bytes up to space, DEL and above, and '#' are refused; percent escapes pass through undecoded.
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '#') {
      return fail(Fault::kBadRequest,
                  "the request target holds a byte that is not allowed there (a space, a control character, "
                  "a fragment or a byte outside ASCII: send it percent-encoded)");
    }
  }
  if (target.empty()) return fail(Fault::kBadRequest, "the request target is empty");
  // Origin form: everything after the leading slash, query included, is kept as sent.
  if (target.front() == '/') return true;
  if (target == "*") {
    if (method == "OPTIONS") return true;
    return fail(Fault::kBadRequest, "the request target * is for OPTIONS only");
  }
  // The absolute form (RFC 9112 3.2.2), as a client sends it through a
  // proxy: kept as sent (Request::RawPath and TargetAuthority read it), if it
  // names an authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      if (target.substr(scheme.size()).find_first_of("/?") == 0) break;  // no authority
      return true;
    }
  }
  return fail(Fault::kBadRequest, "the request target is neither a path nor an absolute http URL");
}

// feedHead and the trailer path never pass an empty line here, so front() always has a byte to
// read.
bool RequestReader::takeField(std::string_view line) {
  if (isOws(line.front())) {
    return fail(Fault::kBadRequest, "a header line starts with whitespace (folded lines are not accepted)");
  }
  // The first colon splits name from value, so the value may hold colons itself, as in "Host:
  // h:8".
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail(Fault::kBadRequest, "a header line is not NAME: VALUE");
  std::string_view name = line.substr(0, colon);
  if (!isToken(name)) {
    return fail(Fault::kBadRequest, "a header name is empty or holds a character not allowed there "
                                    "(no whitespace before the colon)");
  }
  // Only the whitespace around the value is trimmed: "  a b \t" is stored as "a b".
  std::string_view value = trimOws(line.substr(colon + 1));
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // Tab and bytes at 0x80 and above are allowed in values; NUL, a lone CR, other C0 controls and
    // DEL are refused.
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      return fail(Fault::kBadRequest, "the value of the header " + std::string(name) + " holds a control character");
    }
  }
  // Headers keep their arrival order, duplicates included; judgeHead decides which duplicates are
  // refused.
  request_.headers.emplace_back(name, value);
  return true;
}

// One pass counts headers and keeps pointers to the last Host and Content-Length values. The
// checks below run in a fixed order, so a head that breaks several rules gets the refusal of the
// first one checked: an oversized Content-Length with a gzip Content-Encoding is answered 415, not
// 413.
bool RequestReader::judgeHead() {
  const std::string* contentLength = nullptr;
  const std::string* host = nullptr;
  size_t hosts = 0, authorizations = 0, lengths = 0;
  std::vector<std::string_view> codings, contentCodings;
  bool transferEncoding = false;
  for (const auto& [name, value] : request_.headers) {
    if (EqualFold(name, "Host")) {
      ++hosts;
      host = &value;
    } else if (EqualFold(name, "Authorization")) {
      ++authorizations;
    } else if (EqualFold(name, "Content-Length")) {
      ++lengths;
      contentLength = &value;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      transferEncoding = true;
      for (auto c : listElements(value)) codings.push_back(c);
    } else if (EqualFold(name, "Content-Encoding")) {
      for (auto c : listElements(value)) contentCodings.push_back(c);
    } else if (EqualFold(name, "Expect")) {
      // A later Expect header overwrites the verdict of an earlier one; a request with minor
      // version 0 never expects 100 Continue.
      expectContinue_ = minorVersion_ >= 1 && EqualFold(trimOws(value), "100-continue");
    }
  }

  if (hosts > 1) return fail(Fault::kBadRequest, "the request has more than one Host header");
  if (hosts == 0 && minorVersion_ >= 1) return fail(Fault::kBadRequest, "an HTTP/1.1 request needs a Host header");
  if (host && !std::all_of(host->begin(), host->end(), [](char c) { return hostCharacter(static_cast<unsigned char>(c)); })) {
    return fail(Fault::kBadRequest, "the Host header is not a host name or address with an optional port");
  }
  if (authorizations > 1) return fail(Fault::kBadRequest, "the request has more than one Authorization header");

  if (transferEncoding) {
    if (minorVersion_ == 0) return fail(Fault::kBadRequest, "an HTTP/1.0 request cannot use Transfer-Encoding");
    if (lengths > 0) {
      return fail(Fault::kBadRequest, "the request has both Content-Length and Transfer-Encoding");
    }
    size_t chunked = 0;
    for (std::string_view c : codings) {
      // Parameters after ';' are ignored when the coding name is matched. Any other coding
      // anywhere in the list ends here, so "gzip, chunked" and "chunked, gzip" both get 501.
      std::string_view name = trimOws(c.substr(0, c.find(';')));
      if (!EqualFold(name, "chunked")) {
        return fail(Fault::kNotImplemented,
                    "the gateway implements no transfer coding but chunked: send the body with Content-Length "
                    "or chunked alone");
      }
      ++chunked;
    }
    // An empty Transfer-Encoding value gives no elements and is refused here, as is chunked named
    // twice, even across separate Transfer-Encoding headers.
    if (chunked != 1) {
      return fail(Fault::kBadRequest, "Transfer-Encoding must name chunked once (it names it " +
                                          std::to_string(chunked) + " times)");
    }
    framing_ = Body::kChunked;
  }
  bool tooLarge = false;
  // Any Content-Length beside Transfer-Encoding was already refused above. Here two Content-Length
  // headers are refused even when equal, and a list such as "2, 2" fails the digit check below.
  if (lengths > 1) return fail(Fault::kBadRequest, "the request has more than one Content-Length header");
  if (contentLength) {
    const std::string& v = *contentLength;
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(Fault::kBadRequest, "Content-Length is not a number of bytes (ASCII digits, one value)");
    }
    // Leading zeros are skipped: "002" reads as 2 and "000" as 0. Past 18 significant digits the
    // value is marked too large without being parsed; 18 digits stay below 10^18, within uint64_t,
    // so stoull cannot overflow.
    size_t digits = v.find_first_not_of('0');
    if (digits == std::string::npos) {
      remaining_ = 0;
    } else if (v.size() - digits > 18) {
      tooLarge = true;
    } else {
      remaining_ = std::stoull(v.substr(digits));
      tooLarge = remaining_ > limits_.body;
    }
    // A zero length means no body; a length marked too large still selects kLength but is refused
    // below.
    framing_ = remaining_ > 0 || tooLarge ? Body::kLength : Body::kNone;
  }

  // Every listed coding must be identity: "identity, br" is refused because of br.
  for (std::string_view c : contentCodings) {
    if (!EqualFold(c, "identity")) {
      return fail(Fault::kUnsupportedMedia,
                  "the body has a Content-Encoding; the gateway takes bodies as they are (identity), "
                  "without decompressing them");
    }
  }
  // The size refusal comes last, so a malformed or encoded head gets its own refusal first.
  if (tooLarge) return fail(Fault::kPayloadTooLarge, "the request body is larger than " + sizeText(limits_.body));
  return true;
}

// Does nothing outside kHeadDone, so an early or repeated call leaves the stage unchanged; a head
// without a body goes to kDone with no more Feed needed.
void RequestReader::ReadBody() {
  if (stage_ != Stage::kHeadDone) return;
  if (framing_ == Body::kNone) {
    stage_ = Stage::kDone;
    return;
  }
  stage_ = Stage::kBody;
}

// Given the callers, need never exceeds most: a declared-length piece is at most remaining_, and a
// chunk was admitted only if it fits within the body limit.
void RequestReader::appendBody(std::string_view piece, size_t most) {
  std::string& body = request_.body;
  const size_t need = body.size() + piece.size();
  if (need > body.capacity()) {
    // A fresh buffer of exactly that size: growing the string in place
    // would double its capacity past most.
    std::string grown;
    // The capacity roughly doubles unless most is smaller: capacity 1000 and need 1001 reserve
    // 2000. With a declared length of 100,000, the last growth is cut to 100,000.
    grown.reserve(std::min(most, std::max(need, 2 * body.capacity())));
    grown.append(body);
    body.swap(grown);
  }
  body.append(piece);
}

size_t RequestReader::feedBody(std::string_view bytes) {
  std::string& body = request_.body;
  if (framing_ == Body::kLength) {
    // At most remaining_ bytes are taken, so bytes of a following request in the same buffer stay
    // with the caller. body.size() + remaining_ is the declared length on every call.
    size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size()));
    appendBody(bytes.substr(0, take), body.size() + static_cast<size_t>(remaining_));
    remaining_ -= take;
    if (remaining_ == 0) stage_ = Stage::kDone;
    return take;
  }
  size_t used = 0;
  // The chunk states cycle kSize, kData, kDataEnd and back to kSize, and a zero size moves to
  // kTrailer; each state takes what it can and returns when its line is partial.
  while (used < bytes.size() && stage_ == Stage::kBody) {
    switch (chunk_) {
      case Chunk::kSize: {
        // A chunk-size line is limited to the field line length directly, without a section total,
        // and an over-long one is refused with 400, not 431.
        Line got = takeLine(line_, bytes, used, limits_.fieldLine);
        if (got == Line::kTooLong) {
          return failed(Fault::kBadRequest, "a chunk-size line is longer than " + sizeText(limits_.fieldLine), used);
        }
        if (got == Line::kPartial) return used;
        if (!takeChunkLine(line_)) return used;
        line_.clear();
        break;
      }
      case Chunk::kData: {
        // remaining_ counts down the current chunk; data is copied as it arrives, never reserved
        // ahead from the size line.
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - used));
        appendBody(bytes.substr(used, take), limits_.body);
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) chunk_ = Chunk::kDataEnd;
        break;
      }
      case Chunk::kDataEnd: {
        // A limit of 0 admits only CRLF: a lone "\r" waits for its LF, and a data byte past the
        // chunk's size, as in "1\r\nab\r\n", is refused.
        Line got = takeLine(line_, bytes, used, 0);
        if (got == Line::kTooLong || (got == Line::kWhole && line_ != "\r\n")) {
          return failed(Fault::kBadRequest, "a chunk's data does not end with CRLF", used);
        }
        if (got == Line::kPartial) return used;
        line_.clear();
        chunk_ = Chunk::kSize;
        break;
      }
      case Chunk::kTrailer: {
        // The trailer has its own byte total in trailerBytes_, checked against the head limit, and
        // its own field count.
        Line got = sectionLine(bytes, used, trailerBytes_, "the trailer", limits_.fieldLine, Fault::kHeadersTooLarge,
                               "a trailer line");
        if (got != Line::kWhole) return used;
        std::string_view content(line_.data(), line_.size() - 2);
        // The empty line after the trailer completes the request; any bytes after it stay
        // unconsumed.
        if (content.empty()) {
          stage_ = Stage::kDone;
        } else if (++trailerFields_ > limits_.fields) {
          return failed(Fault::kHeadersTooLarge,
                      "the trailer has more than " + std::to_string(limits_.fields) + " fields", used);
        } else {
          // Trailer fields are checked as header fields are, then left out.
          size_t kept = request_.headers.size();
          if (!takeField(content)) return used;
          request_.headers.resize(kept);
        }
        line_.clear();
        break;
      }
    }
  }
  return used;
}

// line still holds its CRLF here; the CR check matches the one sectionLine applies to head lines.
bool RequestReader::takeChunkLine(std::string_view line) {
  if (line.size() < 2 || line[line.size() - 2] != '\r') {
    return fail(Fault::kBadRequest, "a chunk-size line ends in LF without CR");
  }
  line.remove_suffix(2);
  size_t digits = 0;
  uint64_t size = 0;
  bool tooLarge = false;
  // Hex digits are read until the first other byte. Digits are added only while size is at most
  // 2^56, so size never passes 2^60 + 15; later digits just set tooLarge. A size of forty f's is
  // therefore refused as too large, not as malformed.
  for (; digits < line.size(); ++digits) {
    char c = line[digits];
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) break;
    if (size > (uint64_t{1} << 56)) tooLarge = true;
    if (!tooLarge) size = size * 16 + static_cast<uint64_t>(v);
  }
  if (digits == 0) return fail(Fault::kBadRequest, "a chunk does not start with its size in hexadecimal");
  // After the digits only OWS and then a ';' extension may follow: "zz" has no digits and "1x" has
  // junk after them, and both get 400.
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && isOws(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && rest.front() != ';') {
    return fail(Fault::kBadRequest, "a chunk does not start with its size in hexadecimal");
  }
  for (char c : rest) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      return fail(Fault::kBadRequest, "a chunk extension holds a control character");
    }
  }
  // The limit counts bytes already in the body, so it bounds the sum of all chunks: "1000001"
  // (16,777,217) is refused on an empty 16 MiB body. body.size() never exceeds limits_.body, so
  // the subtraction does not wrap.
  if (tooLarge || size > limits_.body - request_.body.size()) {
    return fail(Fault::kPayloadTooLarge, "the request body is larger than " + sizeText(limits_.body));
  }
  if (size == 0) {
    chunk_ = Chunk::kTrailer;
    return true;
  }
  remaining_ = size;
  chunk_ = Chunk::kData;
  return true;
}

// Only the listed statuses have a phrase; any other, such as 299, gets "" and its status line ends
// with the space after the code.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

namespace {

// A status below 200, 204 and 304 carry no body, and their heads get no Content-Length and no
// default Content-Type.
bool noContent(int status) { return status < 200 || status == 204 || status == 304; }

// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 5.6.7), without the locale.
std::string httpDate(int64_t unixTime) {
  // Day and month names come from fixed English tables, not from the locale; % 7 and % 12 keep the
  // indexes in range.
  static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unixTime);
  struct tm tm {};
  // gmtime_r breaks the time down in UTC into the local tm, without a shared static buffer.
  gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

}  // namespace

// An empty body counts as none: a 200 with no body sends only its head, which still says
// Content-Length: 0.
bool AnswerHasBody(const Answer& a, bool headRequest) { return !headRequest && !noContent(a.status) && !a.body.empty(); }

// Builds the status line, Date, the answer's own headers in their order, then Content-Type if
// needed, Content-Length and Connection: close.
std::string AnswerHead(const Answer& a, int64_t unixTime) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  out += std::to_string(a.status);
  out += ' ';
  out += ReasonPhrase(a.status);
  out += "\r\nDate: ";
  out += httpDate(unixTime);
  out += "\r\n";
  bool contentType = false;
  // A name that is not a token is dropped whole, so a name holding CR, LF or a colon cannot add a
  // line.
  for (const auto& [name, value] : a.headers) {
    // The framing is the listener's own.
    if (!isToken(name) || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection") || EqualFold(name, "Date")) {
      continue;
    }
    if (EqualFold(name, "Content-Type")) contentType = true;
    out += name;
    out += ": ";
    // CR, LF and NUL are dropped, not refused: whatever followed a CRLF stays part of this value
    // instead of starting a new header.
    for (char c : value) {
      if (c != '\r' && c != '\n' && c != '\0') out += c;
    }
    out += "\r\n";
  }
  // Content-Length comes from the body even for a HEAD answer, since AnswerHead does not know the
  // method.
  if (!noContent(a.status)) {
    if (!a.body.empty() && !contentType) out += "Content-Type: application/json\r\n";
    out += "Content-Length: ";
    out += std::to_string(a.body.size());
    out += "\r\n";
  }
  // Every head ends with Connection: close and the blank line that closes it.
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace zelk::gateway
