// Process-wide settings on Windows.
#include <fcntl.h>
#include <io.h>

#include "cli/internal/platform/process.h"
#include "cli/internal/platform/win32.h"

namespace zelk::platform {

void DisableCoreDumps() {
  // A crash must neither wait for a click nor leave the process's memory on
  // disk: with SEM_NOGPFAULTERRORBOX the system does not hand a crash to
  // Windows Error Reporting, which is what writes crash dumps (and shows
  // "the program has stopped working"). The other two flags keep "insert a
  // disk" and "cannot find file" boxes away: such failures come back as
  // errors.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

void ReserveStandardStreams() {
  // Files and connections are opened as handles, never as C runtime
  // descriptors, so nothing the program opens can take a standard stream's
  // number; a stream the program was started without stays without a
  // handle, and writing it fails ("bad file descriptor"). What the streams
  // need here is binary mode: no LF to CR LF on output, no Ctrl-Z as the
  // end of the input.
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
}

}  // namespace zelk::platform
