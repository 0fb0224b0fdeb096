// The POSIX side of console.h; Windows: console_win.cpp.
#include "cli/internal/platform/console.h"

namespace zelk::platform {

void PrepareProcess() {}

StdStreamWriter::StdStreamWriter(int fd) : fd_(fd) {}

bool StdStreamWriter::Write(std::string_view data) {
  FdWriter w(fd_);
  return w.Write(data);
}

}  // namespace zelk::platform
