// The process's standard streams and arguments as the program sees them on
// every system: UTF-8 text, bytes passed through unchanged. The differences
// between systems stay here and in the entry point.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/writer.h"

namespace zelk::platform {

// Once at start-up, before anything is read or written. On Windows: the
// standard streams in binary mode (no LF to CR LF, no Ctrl-Z as the end of
// the input) and no error dialog boxes, so that a failure ends in a status
// and never waits for a click. Nothing elsewhere.
void PrepareProcess();

// The standard output (1) or error (2) stream. The bytes go out unchanged,
// with one exception: a Windows console window gets the text as UTF-16
// through WriteConsoleW, so that non-ASCII text shows correctly whatever
// the console's code page. A file or a pipe gets the UTF-8 bytes.
class StdStreamWriter : public Writer {
 public:
  explicit StdStreamWriter(int fd);
  bool Write(std::string_view data) override;

 private:
  int fd_;
  void* console_ = nullptr;  // the console's handle when the stream is one
  std::string partial_;      // a UTF-8 sequence cut by the end of a write
};

#if defined(_WIN32)
// The arguments wmain receives, after the program's name, in UTF-8.
std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv);
#endif

}  // namespace zelk::platform
