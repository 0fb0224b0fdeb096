// Output streams. Commands write to a Writer they are given, so a test can
// run a command into a string buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zelk::platform {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data; false when the stream failed.
  virtual bool Write(std::string_view data) = 0;
  // Why the last failed Write failed, in the system's words ("no space left
  // on device"); meaningful only after Write returned false.
  virtual std::string FailureReason() const { return "write failed"; }
};

// Writes a command's result to out. When that fails, says so in one line on
// err, "<commandPath>: write output: <reason>", and returns 1; otherwise 0.
int WriteResult(Writer& out, Writer& err, std::string_view commandPath, std::string_view text);

// The line WriteResult writes when out failed.
void ReportWriteFailure(Writer& err, std::string_view commandPath, const Writer& out);

// Collects everything written; for tests and for building text.
class StringWriter : public Writer {
 public:
  bool Write(std::string_view data) override {
    text_.append(data);
    return true;
  }
  const std::string& str() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// A writer whose every write fails; for testing write-failure paths.
class FailingWriter : public Writer {
 public:
  bool Write(std::string_view) override { return false; }
};

// A file descriptor, unbuffered: every Write reaches the descriptor at once,
// so a failed write is seen by the command that made it. Commands compose
// their text and write it in few calls.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  bool Write(std::string_view data) override;
  std::string FailureReason() const override;

 private:
  int fd_;
  int errno_ = 0;  // of the last failed write
};

// Reads a whole stream.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads to the end into *out; false with *err set on failure. A stream
  // longer than maxBytes is a failure too ("larger than the 64 MiB limit");
  // no more than maxBytes + 1 bytes are read from it.
  virtual bool ReadAll(std::string* out, std::string* err, size_t maxBytes) = 0;
  // Reads one line into *out: the bytes up to the first line feed, or to the
  // end when there is none, without the line feed and without a carriage
  // return at the line's end. A line longer than maxBytes fails with the
  // message of TooLargeMessage; *out is then empty. This default reads the
  // whole stream, so it also fails when the stream, not only its first line,
  // is longer than that; readers that can stop at the line feed do.
  virtual bool ReadLine(std::string* out, std::string* err, size_t maxBytes);
};

class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  bool ReadAll(std::string* out, std::string* err, size_t maxBytes) override;
  // Stops reading at the first line feed (bytes read past it in the same
  // read are dropped), so a terminal hands over the line as it is entered.
  bool ReadLine(std::string* out, std::string* err, size_t maxBytes) override;

 private:
  int fd_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  bool ReadAll(std::string* out, std::string* err, size_t maxBytes) override;
  bool ReadLine(std::string* out, std::string* err, size_t maxBytes) override;

 private:
  std::string text_;
};

// The process's standard input (descriptor 0).
Reader& StandardInput();

// Reads descriptor fd to its end into *out, never more than maxBytes + 1
// bytes: a stream longer than maxBytes shows as *out holding more than
// maxBytes, without reading on. The bytes go straight into the string,
// sized for expected bytes (a file's size; SIZE_MAX when not known: then
// 64 KiB) plus the one that sees the end, and grown by doubling. Returns 0, or the errno of a read
// that failed (an interrupted read is made again); *out then holds what
// came before. The one loop behind every bounded read of a descriptor.
int ReadAtMost(int fd, size_t maxBytes, std::string* out, size_t expected = SIZE_MAX);

// The message of an input refused for its size: "larger than the 64 KiB
// limit" (sizes in whole KiB or MiB where they divide evenly, else bytes).
std::string TooLargeMessage(size_t maxBytes);

}  // namespace zelk::platform
