// Process-wide settings on Windows.
#include <fcntl.h>
#include <io.h>

#include <string>

#include "cli/internal/platform/process.h"
#include "cli/internal/platform/win32.h"

// After windows.h (win32.h): the delay-load hooks.
#include <delayimp.h>

namespace {

// The system DLLs that only some commands need are loaded on their first
// use (cmake/Windows.cmake). When one cannot be loaded, or lacks a
// function, the runtime calls this hook before it would raise an exception
// that ends the process without a word: the program says which DLL and why
// in one line on its error stream, and ends with status 1, as the Linux
// program does when libcurl cannot be loaded. The standard error handle is
// written directly: the failure can come from inside any unit.
FARPROC WINAPI delayLoadFailed(unsigned notice, PDelayLoadInfo info) {
  if (notice != dliFailLoadLib && notice != dliFailGetProc) return nullptr;
  std::string line = "zelk: cannot load ";
  line += info && info->szDll ? info->szDll : "a system library";
  if (notice == dliFailGetProc) {
    line += ": no function ";
    if (info && info->dlp.fImportByName && info->dlp.szProcName) line += info->dlp.szProcName;
  }
  line += ": " + zelk::platform::win32::ErrorText(info ? info->dwLastError : ::GetLastError()) + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::ExitProcess(1);
}

}  // namespace

// Defined here, in a unit every program of the build links (the entry
// point calls DisableCoreDumps), so that the runtime's empty default is not
// taken instead.
extern "C" PfnDliHook __pfnDliFailureHook2 = delayLoadFailed;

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

void RaiseDescriptorLimit() {}

}  // namespace zelk::platform
