// The process's standard streams and arguments as the program sees them on
// every system: UTF-8 text, bytes passed through unchanged. The differences
// between systems stay here and in the entry point.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/platform/writer.h"

namespace zelk::platform {

#if defined(_WIN32)
// The standard output (1) or error (2) stream. The bytes go out unchanged,
// with one exception: a console window gets the text as UTF-16 through
// WriteConsoleW, so that non-ASCII text shows correctly whatever the
// console's code page. A file or a pipe gets the UTF-8 bytes. A failed
// write's reason is in the words the POSIX program uses where the two
// systems mean the same ("broken pipe", "no space left on device", "bad
// file descriptor" for a stream the program was started without).
class StdStreamWriter : public Writer {
 public:
  explicit StdStreamWriter(int fd);
  bool Write(std::string_view data) override;
  std::string FailureReason() const override;

 private:
  int fd_;
  void* console_ = nullptr;  // the console's handle when the stream is one
  std::string partial_;      // a UTF-8 sequence cut by the end of a write
  unsigned long error_ = 0;  // the system's code for the last failed write
};

// The arguments wmain receives, after the program's name, in UTF-8.
std::vector<std::string> Utf8Arguments(int argc, wchar_t** argv);
#else
// The standard output (1) or error (2) stream: the descriptor, unbuffered.
using StdStreamWriter = FdWriter;
#endif

}  // namespace zelk::platform
