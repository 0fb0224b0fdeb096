// Shared libraries opened at run time. libcurl is never linked into the
// program: the first request opens it (and with it libssl and libcrypto), so
// commands that send nothing never map them. Everything specific to the
// operating system's loader stays in dynlib_posix.cpp.
#pragma once

#include <string>
#include <utility>

#include "cli/internal/platform/error.h"

namespace zelk::platform {

// A library opened for the rest of the process; it is never closed, so the
// addresses of its symbols stay valid.
class DynamicLibrary {
 public:
  // Opens the library by its file name (searched the loader's usual way),
  // e.g. "libcurl.so.4". The error names the library and the loader's reason.
  static Result<DynamicLibrary> Open(const char* fileName);

  // The address of a symbol; the error names the symbol and the library.
  Result<void*> Symbol(const char* name) const;

  // Stores the symbol's address in *fn, a pointer to a function whose type
  // is spelt with decltype(&function) from the library's own header.
  template <class Fn>
  Status Load(const char* name, Fn* fn) const {
    Result<void*> sym = Symbol(name);
    if (!sym) return sym.error();
    *fn = reinterpret_cast<Fn>(*sym);
    return std::nullopt;
  }

  const std::string& fileName() const { return fileName_; }

 private:
  DynamicLibrary(void* handle, std::string fileName) : handle_(handle), fileName_(std::move(fileName)) {}
  void* handle_ = nullptr;
  std::string fileName_;
};

}  // namespace zelk::platform
