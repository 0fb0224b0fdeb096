// The POSIX side of process.h; Windows: process_win.cpp.
#include "cli/internal/platform/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace zelk::platform {

void DisableCoreDumps() {
  struct rlimit none = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
}

void RaiseDescriptorLimit() {
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }
}

void ReserveStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // /dev/null opened the other way round: the input cannot be read, the
    // outputs cannot be written, each failing with EBADF. open returns the
    // lowest free number, which is fd itself.
    const int stand = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (stand >= 0 && stand != fd) {
      ::dup2(stand, fd);
      ::close(stand);
    }
  }
}

}  // namespace zelk::platform
