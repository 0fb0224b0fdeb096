#include "cli/internal/platform/writer.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zelk::platform {

namespace {

// The system's text for an error number, starting in lower case like the
// program's other messages.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 'a' - 'A';
  return s;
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

std::string FdWriter::FailureReason() const { return errno_ ? errnoText(errno_) : "write failed"; }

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
  out->clear();
  char chunk[64 * 1024];
  for (;;) {
    // Never more than one byte past the limit: enough to know it is passed.
    const size_t left = maxBytes - out->size();
    ssize_t n = ::read(fd_, chunk, left < sizeof chunk ? left + 1 : sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errnoText(errno);
      return false;
    }
    if (n == 0) return true;
    out->append(chunk, static_cast<size_t>(n));
    if (out->size() > maxBytes) {
      out->clear();
      *err = TooLargeMessage(maxBytes);
      return false;
    }
  }
}

bool StringReader::ReadAll(std::string* out, std::string* err, size_t maxBytes) {
  if (text_.size() > maxBytes) {
    *err = TooLargeMessage(maxBytes);
    return false;
  }
  *out = text_;
  return true;
}

}  // namespace zelk::platform
