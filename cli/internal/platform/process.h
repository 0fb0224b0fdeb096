// Process-wide settings made once at start-up, before any command runs.
#pragma once

namespace zelk::platform {

// Stops the process from ever writing a core file: it holds secrets (tokens
// and keys read from the credential file), and a crash must not leave them
// on disk. Sets the core-file size limit to zero, the hard limit too, so
// nothing the process runs later can raise it again. Failure is ignored:
// the limit is a safeguard, not a precondition. On Windows: no crash is
// handed to Windows Error Reporting, which writes crash dumps, and no error
// box waits for a click.
void DisableCoreDumps();

// Keeps the numbers of the standard streams taken. A stream the program was
// started without (closed by the caller, as `zelk version >&-` does) gets a
// stand-in that refuses its use as a closed stream would, so reading or
// writing it still fails with "bad file descriptor"; without it, the next
// file or connection the program opens would take that number, and the
// output would go into it. On Windows, where files and connections are
// handles that cannot take a stream's number, the streams are put in
// binary mode instead (no LF to CR LF, no Ctrl-Z as the end of the input).
void ReserveStandardStreams();

// Raises the soft limit on open descriptors to the hard one, for a server
// whose every connection is a descriptor. Failure is ignored: the server
// then keeps to the lower limit. Nothing on Windows, which has no such
// limit on sockets.
void RaiseDescriptorLimit();

}  // namespace zelk::platform
