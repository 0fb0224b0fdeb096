// HTTP/1.1 on the wire (RFC 9112), as the listener speaks it: a request read
// within limits, incrementally, byte ranges as they arrive; and an answer
// written out. No I/O here: the listener feeds the bytes it receives and
// sends the bytes it is given.
//
// The reader is strict where leniency would let a client frame a request
// two ways (request smuggling) or make the gateway hold more than the limits:
//
//   - lines end in CRLF; no whitespace before a field's colon, no line
//     folding, no control characters in values        → 400
//   - the request line over 8 KiB                        → 414
//   - a field line over 8 KiB, the head over 64 KiB,
//     more than 100 fields                               → 431 (judged as
//     the bytes arrive, never after buffering more)
//   - a method other than GET HEAD POST PUT PATCH DELETE OPTIONS → 501
//   - HTTP/1.1 without exactly one Host, or two Host; two Authorization → 400
//   - Content-Length other than ASCII digits, a list, or given twice;
//     Content-Length with Transfer-Encoding; Transfer-Encoding in HTTP/1.0;
//     chunked not the one, final coding                  → 400
//   - a transfer coding other than chunked (gzip, ...)   → 501 (RFC 9112 6.1:
//     a coding the server does not understand)
//   - a Content-Encoding other than identity             → 415 (nothing is
//     decompressed)
//   - a body over the limit (16 MiB), declared or chunked → 413 at once: a
//     declared Content-Length is judged with the head, a chunked body at the
//     chunk size that would pass the limit
//
// The head is judged before any byte of the body is taken (the reader stops
// at the end of the head), so that a refusal never waits for a body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/message.h"

namespace zelk::gateway {

// The largest request body accepted, whatever its framing.
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;

struct MessageLimits {
  size_t requestLine = 8 * 1024;  // bytes of the request line, without its CRLF
  size_t fieldLine = 8 * 1024;    // bytes of one field line (or chunk-size line), without its CRLF
  size_t head = 64 * 1024;        // bytes of the whole head, up to its empty line
  size_t fields = 100;            // field lines in the head (or in a chunked body's trailer)
  size_t body = kMaxBodyBytes;    // bytes of the body, after the chunked coding is removed
};

// The methods served; any other is answered 501.
bool KnownMethod(std::string_view method);

class RequestReader {
 public:
  enum class Stage {
    kHead,      // reading the head
    kHeadDone,  // the head is judged and accepted; ReadBody() goes on
    kBody,      // reading the body
    kDone,      // the request is whole
    kFailed,    // refused: fault() and reason()
  };

  explicit RequestReader(const MessageLimits& limits = {});

  // Takes bytes of the connection and returns how many it used: all of them,
  // except when it stops at the end of the head (kHeadDone), at the end of
  // the request (kDone) or at a refusal (kFailed).
  size_t Feed(std::string_view bytes);
  // After kHeadDone: the body follows (kBody), or the request is whole
  // (kDone) when it has none.
  void ReadBody();

  Stage stage() const { return stage_; }
  Fault fault() const { return fault_; }
  const std::string& reason() const { return reason_; }

  // Whether any byte of a request arrived (blank lines before the request
  // line do not count).
  bool Started() const { return started_; }
  // The method and target as far as they are known ("" before the request
  // line is whole), for the log line and the shape of a refusal.
  const std::string& method() const { return request_.method; }
  const std::string& target() const { return request_.target; }

  // From kHeadDone on: the request (the body grows while it is read).
  const Request& request() const { return request_; }
  Request TakeRequest() { return std::move(request_); }
  // The client waits for "100 Continue" before it sends the body.
  bool ExpectsContinue() const { return expectContinue_; }
  // Bytes of the body received so far (decoded).
  size_t BodyBytes() const { return request_.body.size(); }

 private:
  enum class Line { kPartial, kWhole, kTooLong };
  static Line takeLine(std::string& line, std::string_view bytes, size_t& used, size_t limit);

  size_t feedHead(std::string_view bytes);
  size_t feedBody(std::string_view bytes);
  // Appends bytes of the body as they arrive. The buffer grows
  // geometrically with what has arrived, never past most (the declared
  // length, or the limit): a length or chunk size a client declares sets
  // nothing aside before its bytes come.
  void appendBody(std::string_view piece, size_t most);
  bool takeRequestLine(std::string_view line);
  bool takeField(std::string_view line);
  bool judgeHead();
  bool takeChunkLine(std::string_view line);
  bool fail(Fault f, std::string message);
  size_t failed(Fault f, std::string message, size_t used);
  Line sectionLine(std::string_view bytes, size_t& used, size_t& sectionBytes, std::string_view section,
                   size_t lineLimit, Fault lineFault, std::string_view line);

  MessageLimits limits_;
  Stage stage_ = Stage::kHead;
  Fault fault_ = Fault::kBadRequest;
  std::string reason_;
  Request request_;
  bool started_ = false;

  // The head: the bytes of the line being read, and what is known so far.
  std::string line_;
  size_t headBytes_ = 0;
  size_t fieldCount_ = 0;
  bool sawRequestLine_ = false;
  int minorVersion_ = 1;

  // The body's framing.
  enum class Body { kNone, kLength, kChunked } framing_ = Body::kNone;
  bool expectContinue_ = false;
  uint64_t remaining_ = 0;  // kLength: bytes still to come; kChunked: of the current chunk
  enum class Chunk { kSize, kData, kDataEnd, kTrailer } chunk_ = Chunk::kSize;
  size_t trailerBytes_ = 0;
  size_t trailerFields_ = 0;
};

// The head of an answer: status line, the answer's headers, Date,
// Content-Length (none for 1xx, 204 and 304) and Connection: close.
// Content-Type application/json is added to a body that has none; header
// values lose any CR, LF and NUL; the answer's own Content-Length,
// Transfer-Encoding, Connection and Date are the listener's to write.
// unixTime gives the Date. A HEAD answer has the head a GET's would have.
std::string AnswerHead(const Answer& a, int64_t unixTime);
// Whether the body follows the head: not for HEAD, 1xx, 204 and 304.
bool AnswerHasBody(const Answer& a, bool headRequest);

// The reason phrase of a status ("" for one without a phrase here).
std::string_view ReasonPhrase(int status);

}  // namespace zelk::gateway
