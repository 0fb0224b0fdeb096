#include "cli/internal/platform/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <unistd.h>

#include "cli/internal/platform/error.h"

namespace zelk::platform {

namespace {

// Finishes a line read by ReadLine: text holds the bytes up to the line
// feed (or to the end of the stream when there was none).
bool finishLine(std::string* text, std::string* err, size_t maxBytes) {
  if (!text->empty() && text->back() == '\r') text->pop_back();
  if (text->size() > maxBytes) {
    text->clear();
    *err = TooLargeMessage(maxBytes);
    return false;
  }
  return true;
}

}  // namespace

int WriteResult(Writer& out, Writer& err, std::string_view commandPath, std::string_view text) {
  if (out.Write(text)) return 0;
  ReportWriteFailure(err, commandPath, out);
  return 1;
}

void ReportWriteFailure(Writer& err, std::string_view commandPath, const Writer& out) {
  std::string line(commandPath);
  line += ": write output: " + out.FailureReason() + "\n";
  err.Write(line);
}

bool FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string FdWriter::FailureReason() const { return errno_ ? ErrnoText(errno_) : "write failed"; }

int ReadAtMost(int fd, size_t maxBytes, std::string* out, size_t expected) {
  // Reading straight into the string spares a buffer of some pages on the
  // stack, which would cost a page fault per page at every call (the stack
  // clash protection probes each page of a large frame on entry).
  const size_t limit = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
  constexpr size_t kMostPerRead = size_t{1} << 30;  // what one read() takes on every system
  out->assign(std::min(expected == SIZE_MAX ? size_t{4096} : expected + 1, limit), '\0');
  size_t used = 0;
  for (;;) {
    if (used == out->size()) {
      if (used >= limit) break;
      out->resize(used > limit / 2 ? limit : std::min(limit, std::max<size_t>(used * 2, 4096)));
    }
    ssize_t n = ::read(fd, out->data() + used, std::min(out->size() - used, kMostPerRead));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      out->resize(used);
      return e;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out->resize(used);
  return 0;
}

std::string TooLargeMessage(size_t maxBytes) {
  std::string size;
  if (maxBytes >= (size_t{1} << 20) && maxBytes % (size_t{1} << 20) == 0) {
    size = std::to_string(maxBytes >> 20) + " MiB";
  } else if (maxBytes >= 1024 && maxBytes % 1024 == 0) {
    size = std::to_string(maxBytes >> 10) + " KiB";
  } else {
    size = std::to_string(maxBytes) + "-byte";
  }
  return "larger than the " + size + " limit";
}

bool FdReader::ReadAll(std::string* out, std::string* err, size_t maxBytes) {
  if (int e = ReadAtMost(fd_, maxBytes, out)) {
    *err = ErrnoText(e);
    return false;
  }
  if (out->size() > maxBytes) {
    out->clear();
    *err = TooLargeMessage(maxBytes);
    return false;
  }
  return true;
}

bool StringReader::ReadAll(std::string* out, std::string* err, size_t maxBytes) {
  if (text_.size() > maxBytes) {
    *err = TooLargeMessage(maxBytes);
    return false;
  }
  *out = text_;
  return true;
}

bool Reader::ReadLine(std::string* out, std::string* err, size_t maxBytes) {
  // Room for the line, a carriage return and the line feed.
  if (!ReadAll(out, err, maxBytes + 2)) {
    out->clear();
    if (*err == TooLargeMessage(maxBytes + 2)) *err = TooLargeMessage(maxBytes);
    return false;
  }
  out->resize(std::min(out->size(), out->find('\n')));
  return finishLine(out, err, maxBytes);
}

bool FdReader::ReadLine(std::string* out, std::string* err, size_t maxBytes) {
  out->clear();
  // The line, a carriage return and the line feed; a buffer that fills up
  // without a line feed is one byte past the limit at least.
  const size_t cap = maxBytes + 2;
  char chunk[4096];
  size_t lf;
  for (;;) {
    const size_t scanned = out->size();
    if (scanned >= cap) {
      out->clear();
      *err = TooLargeMessage(maxBytes);
      return false;
    }
    const size_t want = std::min(sizeof chunk, cap - scanned);
    ssize_t n = ::read(fd_, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out->clear();
      *err = ErrnoText(errno);
      return false;
    }
    if (n == 0) {
      lf = out->size();
      break;
    }
    out->append(chunk, static_cast<size_t>(n));
    lf = out->find('\n', scanned);
    if (lf != std::string::npos) break;
  }
  out->resize(lf);
  return finishLine(out, err, maxBytes);
}

bool StringReader::ReadLine(std::string* out, std::string* err, size_t maxBytes) {
  *out = text_.substr(0, text_.find('\n'));
  return finishLine(out, err, maxBytes);
}

Reader& StandardInput() {
  static FdReader in(0);
  return in;
}

}  // namespace zelk::platform
