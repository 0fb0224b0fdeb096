#include "cli/internal/platform/process.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace zelk::platform {

void DisableCoreDumps() {
#if defined(_WIN32)
  // Windows writes no core file of its own accord; crash dumps are made by
  // Windows Error Reporting, configured per machine.
#else
  struct rlimit none = {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
#endif
}

void ReserveStandardStreams() {
#if !defined(_WIN32)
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
#endif
}

}  // namespace zelk::platform
