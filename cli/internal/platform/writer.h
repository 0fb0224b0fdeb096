// Output streams. Commands write to a Writer they are given, so a test can
// run a command into a string buffer.
#pragma once

#include <string>
#include <string_view>

namespace zelk::platform {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data; false when the stream failed.
  virtual bool Write(std::string_view data) = 0;
};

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

 private:
  int fd_;
};

// Reads a whole stream.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads to the end into *out; false with *err set on failure.
  virtual bool ReadAll(std::string* out, std::string* err) = 0;
};

class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  bool ReadAll(std::string* out, std::string* err) override;

 private:
  int fd_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  bool ReadAll(std::string* out, std::string*) override {
    *out = text_;
    return true;
  }

 private:
  std::string text_;
};

}  // namespace zelk::platform
